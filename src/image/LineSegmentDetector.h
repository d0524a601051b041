// Line-segment detection: LSD, the a-contrario line segment detector of
// R. Grompone von Gioi, J. Jakubowicz, J.-M. Morel and G. Randall (IPOL 2012),
// and LineDetector, which runs it on 8-bit OpenCV images, filters the segments
// by length and orientation, draws them and erases them by inpainting.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core/types_c.h>

// One kept segment. x is the image column and y the image row, in pixels of the
// input image (centre of pixel (i, j) at (i, j)); width is the width of the
// segment's rectangle.
struct _line {
    double x1;
    double y1;
    double x2;
    double y2;
    double width;
};

enum LINE_DETECTOR_PARAMETER_TYPE {
    LINE_DETECTOR_SCALE = 0,
    LINE_DETECTOR_SIGMA_SCALE = 1,
    LINE_DETECTOR_QUANT = 2,
    LINE_DETECTOR_ANGLE_THRESHOLD = 3,
    LINE_DETECTOR_LOG_EPS = 4,
    LINE_DETECTOR_DENSITY_THRESHOLD = 5,
    LINE_DETECTOR_BIN_COUNT = 6
};

enum LINE_FILTER_PARAMETER_TYPE {
    LINE_FILTER_MIN_LENGTH = 0,
    LINE_FILTER_HORIZONTAL = 1,
    LINE_FILTER_VERTICAL = 2,
    LINE_FILTER_HORIZONTAL_OR_VERTICAL = 3,
    LINE_FILTER_RESERVED = 4,
    LINE_FILTER_ANGLE = 5
};

// A detector is used by one thread at a time; each detector keeps its own
// failure record, so detectors on different threads never disturb each other.
class LineDetector {
public:
    LineDetector();
    ~LineDetector();
    LineDetector(const LineDetector&) = delete;
    LineDetector& operator=(const LineDetector&) = delete;

    void SetDefaultDetectionParameters();
    void SetDefaultFilterParameters();
    int SetLineDetectionParameters(LINE_DETECTOR_PARAMETER_TYPE type, double value);
    int SetLineFilterParameters(LINE_FILTER_PARAMETER_TYPE type, double value);

    // Converts the image into the detection layout; no detection runs.
    // 1 for a null image, else 0.
    int LoadImage(IplImage* image);
    // 0 on success, 1 for a null image or a failed detection.
    int DetectLines(IplImage* image);
    // Rebuilds the kept lines from result tuples of LineSegmentDetection;
    // lineCount must hold the number of tuples on entry.
    int LoadLineElements(double* tuples, int count);
    // 0, or -1 when index is outside 0 .. lineCount-1.
    int GetLine(_line* out, int index) const;

    // New 8-bit single-channel image of the size, 0 except the lines at 255;
    // the caller releases it with cvReleaseImage. Null when it cannot be made.
    IplImage* GetLineImage(CvSize size, std::vector<_line>* lines);
    // Line image of the kept lines; null unless the last detection succeeded.
    IplImage* GetLineImage();
    // Colour copy of the grey image with the kept lines drawn in blue (BGR).
    IplImage* GetOverlapLineImage(IplImage* image);
    // Makes the overlay scaled for display; 1 when no overlay could be made.
    int ShowOverlapLineImage(IplImage* image);
    // Detects the lines of the image and erases them by inpainting into a new
    // image *result. -1 (result untouched) when the mask's size differs.
    int RemoveLines(IplImage* image, IplImage* mask, int dilation, IplImage** result);

    // Text of this detector's last failed detection; empty until the first.
    std::string GetErrorMessage() const;

    // The detection core (LSD). img holds X*Y samples, sample (x, y) at
    // img[x + y*X]. On success returns a malloc'ed array of 7*n doubles
    // (x1, y1, x2, y2, width, p, -log10(NFA)) and sets *n_out to n; on failure
    // returns null, leaves *n_out and records the reason. When reg_img, reg_x
    // and reg_y are all given they receive a malloc'ed region label image.
    double* LineSegmentDetection(int* n_out, double* img, int X, int Y, double scale, double sigma_scale, double quant,
                                 double ang_th, double log_eps, double density_th, int n_bins, int** reg_img,
                                 int* reg_x, int* reg_y);

    std::vector<double> convertedImage;
    int imageHeight;
    int imageWidth;
    bool detected;
    std::vector<_line> lines;
    int lineCount;

    double scale;
    double sigmaScale;
    double quant;
    double angleThreshold;
    double logEps;
    double densityThreshold;
    double binCount;

    double minLengthSquared;
    bool horizontalOnly;
    bool verticalOnly;
    bool horizontalOrVertical;
    bool angleFilter;
    bool orientationFiltering;
    // Direction, in radians between 0 and pi, that LINE_FILTER_ANGLE keeps;
    // callers set it directly before choosing that filter.
    double referenceAngle;
    double angleTolerance;

    // Failure record of the detection core.
    std::string errorMessage;
    int errorCode;

private:
    void convertImage(const IplImage* image);
    void updateOrientationFiltering();
};

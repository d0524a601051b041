/*
 * Holds one frame's results: the face-quality handle passed in is owned and destroyed with the
 * object, and SetFindings replaces status, feedback, best image and findings counter together.
 */
#include "video/AnalysisResults.h"

namespace Quelix {
namespace VideoApi {

// Until SetFindings, feedback is a one-entry OFF list, status 0 and the findings counter -1.
AnalysisResults::AnalysisResults(qx_drevant_t* handle, bool preview, int frameCounter, int frameNumber,
                                 double timestamp)
    : handle_(handle),
      preview_(preview),
      frame_counter_(frameCounter),
      frame_number_(frameNumber),
      timestamp_(timestamp),
      feedback_(std::make_shared<FeedbackList>(1, QX_VIDEO_AUTOCAPTURE_FEEDBACK_OFF))
{}

AnalysisResults::~AnalysisResults()
{
    if (handle_) qx_drevant_destroy(handle_);
}

void AnalysisResults::SetFindings(int status, const FeedbackListPtr& feedback, const ByteVectorPtr& bestImage,
                                  int findingsCounter)
{
    autocapture_status_ = status;
    feedback_ = feedback;
    best_image_ = bestImage;
    findings_counter_ = findingsCounter;
}

}  // namespace VideoApi
}  // namespace Quelix

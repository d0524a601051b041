// Smoothing, Fourier transform and pixel arithmetic on whole images.
#pragma once

#include "image/Image.h"

// Gaussian smoothing of a one-channel 8U or 32F image (OpenCV, the same sigma in
// both directions, edge pixels repeated beyond the border); OpenCV refuses a sigma
// of 0 or less with its own exception.
void Gaussian(Image& destination, const Image& source, double sigma);

// source / (Gaussian(source) + 2^-126) per pixel, as a one-channel 64F image.
void GaussianSelfQuotient(Image& destination, const Image& source, double sigma);

// Forward, unscaled discrete Fourier transform of a 32F or 64F image (OpenCV): a
// two-channel (real, imaginary) source gives the full complex spectrum, a
// one-channel source OpenCV's packed (CCS) layout.
void FFT(Image& destination, const Image& source);

// destination = source x mask / 255 per element (mask FORMAT_8U of the source's
// size and channel count); integer formats truncate the quotient.
void MultiplyImageWith8U(Image& destination, const Image& source, const Image& mask);

// Hue, saturation and lightness (64F, 3 channels) of an 8-bit image whose first,
// second and third samples are red, green and blue. Hue is in turns (0 red, 1/3
// green, 2/3 blue), shifted by hue_offset in [-1, 1] and brought back once into
// [0, 1].
void RGB2HSL(Image& destination, const Image& source, double hue_offset);
void RGB2HSL(unsigned char red, unsigned char green, unsigned char blue, double* hue, double* saturation,
             double* lightness, double hue_offset);

// Grey (8U, 1 channel) of an 8-bit three-channel image marked "RGB" or "BGR":
// (4899 R + 9617 G + 1868 B + 8192) >> 14.
void Colour2Grey(Image& destination, const Image& source);

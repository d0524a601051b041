// Discrete wavelet transforms of ISO/IEC 15444-1 Annex F, one decomposition level
// at a time, in place inside a coefficient matrix (a row table):
//   - reversible 5/3 on 32-bit integers,
//   - irreversible 9/7 on floats, left unscaled (the 1/K and K of the standard's
//     last step are carried by the subband weights instead),
//   - irreversible 9/7 on 16-bit fixed point for samples of up to 12 bits, with a
//     per-level right shift (scaling_shift_97) that keeps values inside 16 bits,
// and the growth of the region-of-interest mask after each forward level.
//
// A level works on the samples at every step-th row and column from the region's
// first row and column. Low-pass results stay at the even positions and high-pass
// results at the odd positions, counted on the region's own coordinates: a region
// whose first coordinate is odd (parity 1) starts with a high-pass sample.
//
// 2-D routines: rows is the matrix row table (stride, the row length in samples, is
// informative: samples are reached through the table), then height, first row,
// row step, width, first column, column step, the vertical and horizontal parity,
// and a work buffer of three rows of the region's width. Vertical lifting runs
// first in the forward direction, horizontal first in the inverse direction.
#pragma once

#include <cstdint>

namespace qxj2k {

// Per-level shift of the fixed-point 9/7 transform; index = level (1 = finest).
extern const uint8_t scaling_shift_97[33];

// 1-D: first sample, length, distance between samples, parity.
void I_bi53_Transform_Mux_1D(int32_t* x, int32_t n, int32_t dist, int parity);
void I_bi53_InvTransform_Mux_1D(int32_t* x, int32_t n, int32_t dist, int parity);
void F_bi97_Transform_Mux_1D(float* x, int32_t n, int32_t dist, int parity);
void F_bi97_InvTransform_Mux_1D(float* x, int32_t n, int32_t dist, int parity);
void F_bi97_Transform_Mux_1D_small(float* x, int32_t n, int32_t dist, int parity);
void F_bi97_InvTransform_Mux_1D_small(float* x, int32_t n, int32_t dist, int parity);
void F_bi97_Transform_Mux_1DFixed16(int16_t* x, int32_t n, int32_t dist, int parity, int shift);
void F_bi97_InvTransform_Mux_1DFixed16(int16_t* x, int32_t n, int32_t dist, int parity, int shift);
void F_bi97_Transform_Mux_1D_smallFixed16(int16_t* x, int32_t n, int32_t dist, int parity, int shift);
void F_bi97_InvTransform_Mux_1D_smallFixed16(int16_t* x, int32_t n, int32_t dist, int parity, int shift);

void I_bi53_Transform_Mux(int32_t** rows, int32_t stride, int32_t height, int32_t first_row, int32_t row_step,
                          int32_t width, int32_t first_col, int32_t col_step, int vparity, int hparity, int32_t* work);
// narrow (5/3 inverse): no sample of the level reaches 2^30 in magnitude before or
// after a lifting step, so the steps may sum in 32 bits; the samples are the same.
void I_bi53_InvTransform_Mux(int32_t** rows, int32_t stride, int32_t height, int32_t first_row, int32_t row_step,
                             int32_t width, int32_t first_col, int32_t col_step, int vparity, int hparity,
                             int32_t* work, bool narrow = false);
void F_bi97_Transform_Mux(float** rows, int32_t stride, int32_t height, int32_t first_row, int32_t row_step,
                          int32_t width, int32_t first_col, int32_t col_step, int vparity, int hparity, float* work);
void F_bi97_InvTransform_Mux(float** rows, int32_t stride, int32_t height, int32_t first_row, int32_t row_step,
                             int32_t width, int32_t first_col, int32_t col_step, int vparity, int hparity, float* work);
void F_bi97_Transform_MuxFixed16(int16_t** rows, int32_t stride, int32_t height, int32_t first_row, int32_t row_step,
                                 int32_t width, int32_t first_col, int32_t col_step, int vparity, int hparity,
                                 int16_t* work, int shift);
void F_bi97_InvTransform_MuxFixed16(int16_t** rows, int32_t stride, int32_t height, int32_t first_row, int32_t row_step,
                                    int32_t width, int32_t first_col, int32_t col_step, int vparity, int hparity,
                                    int16_t* work, int shift);

// ROI mask growth after a forward level (one dilation per call).
void Grow_Mask_53_Mux_1D(uint8_t* x, int32_t n, int32_t dist, int parity);
void Grow_Mask_97_Mux_1D(uint8_t* x, int32_t n, int32_t dist, int parity);
void Grow_Mask_53_Mux(uint8_t** rows, int32_t stride, int32_t height, int32_t first_row, int32_t row_step,
                      int32_t width, int32_t first_col, int32_t col_step, int vparity, int hparity, uint8_t* work);
void Grow_Mask_97_Mux(uint8_t** rows, int32_t stride, int32_t height, int32_t first_row, int32_t row_step,
                      int32_t width, int32_t first_col, int32_t col_step, int vparity, int hparity, uint8_t* work);

// One inverse level in its two halves, for callers that share a level among
// threads: the horizontal step on the rows [row_begin, row_end) of the region
// (work: one row of the region's width), and, once every row is done, the
// vertical step on the columns [col_begin, col_end). Together they equal the
// *_InvTransform_Mux routine of the same filter.
void I_bi53_InvTransform_Horizontal(int32_t** rows, int32_t height, int32_t first_row, int32_t row_step, int32_t width,
                                    int32_t first_col, int32_t col_step, int hparity, int32_t row_begin,
                                    int32_t row_end, int32_t* work, bool narrow = false);
void I_bi53_InvTransform_Vertical(int32_t** rows, int32_t height, int32_t first_row, int32_t row_step, int32_t width,
                                  int32_t first_col, int32_t col_step, int vparity, int32_t col_begin, int32_t col_end,
                                  bool narrow = false);
void F_bi97_InvTransform_Horizontal(float** rows, int32_t height, int32_t first_row, int32_t row_step, int32_t width,
                                    int32_t first_col, int32_t col_step, int hparity, int32_t row_begin,
                                    int32_t row_end, float* work);
void F_bi97_InvTransform_Vertical(float** rows, int32_t height, int32_t first_row, int32_t row_step, int32_t width,
                                  int32_t first_col, int32_t col_step, int vparity, int32_t col_begin, int32_t col_end);
void F_bi97_InvTransform_HorizontalFixed16(int16_t** rows, int32_t height, int32_t first_row, int32_t row_step,
                                           int32_t width, int32_t first_col, int32_t col_step, int hparity,
                                           int32_t row_begin, int32_t row_end, int16_t* work, int shift);
void F_bi97_InvTransform_VerticalFixed16(int16_t** rows, int32_t height, int32_t first_row, int32_t row_step,
                                         int32_t width, int32_t first_col, int32_t col_step, int vparity,
                                         int32_t col_begin, int32_t col_end);

}  // namespace qxj2k

/*
 * qx_scoring: score fusion, score conversions and liveness decisions.
 *
 * Score scales: an FMR score s stands for the false-match rate 10^-s of one
 * comparison; an FPIR score for the false-positive identification rate of one
 * search in a gallery; a percent score is a calibrated confidence from 0 to 1.
 * A negative score in a list marks a missing score.
 *
 * Every function that takes a handle clears the handle's last error first and,
 * on failure, stores a code of the error table below and a details text, and
 * returns its failure value (-1 for numeric results). Several functions also
 * return -1 for input they cannot score (lists of different lengths, rates
 * outside (0, 1)) without any error: tell the two apart by
 * qx_scoring_get_last_error, which stays 0 for such a result. No function hands
 * out a number that is not finite: where the input (infinite, not a number, or
 * too large, such as FLT_MAX) would give one, it returns -1 in the same way. A null handle
 * returns the failure value (101 for functions that return a code) and stores
 * nothing. A null array with a count above 0, or a null out pointer, stores
 * QX_SCORING_E_NULL_SCORING_OBJ with details naming the argument.
 *
 * Arrays are read during the call only. Texts and arrays handed out belong to
 * the handle: last error details until the next call on the handle, workflow
 * plans until the next successful qx_scoring_calculate_workflow or
 * qx_scoring_destroy.
 *
 * Thread safety: a handle is used by one thread at a time; different handles
 * may be used on different threads at once.
 */
#ifndef QX_SCORING_H
#define QX_SCORING_H

#include <stddef.h>

#include "lumivex_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qx_scoring_s qx_scoring_t;

/* Matching algorithms known to the scoring library. */
typedef enum qx_scoring_algorithm_t {
    QX_SCORING_ALGORITHM_D100 = 1000100,
    QX_SCORING_ALGORITHM_D150 = 1000150,
    QX_SCORING_ALGORITHM_D300 = 1000300,
    QX_SCORING_ALGORITHM_D350 = 1000350,
    QX_SCORING_ALGORITHM_D600 = 1000600,
    QX_SCORING_ALGORITHM_D900 = 1000900,
    QX_SCORING_ALGORITHM_F200 = 1020200,
    QX_SCORING_ALGORITHM_I500 = 1050500
} qx_scoring_algorithm_t;

/* Error codes. */
enum {
    QX_SCORING_E_NO_ERRORS = 0,
    QX_SCORING_E_OUT_OF_MEMORY = 100,
    QX_SCORING_E_NULL_SCORING_OBJ = 101,
    QX_SCORING_E_NO_ALGORITHM_SPEEDS_SPECIFIED = 200,
    QX_SCORING_E_D100_D150_MUTUALLY_EXCLUSIVE = 201,
    QX_SCORING_E_INVALID_BIOMETRIC_COUNT = 202,
    QX_SCORING_E_D100_OR_D150_SPEED_NOT_SPECIFIED = 203,
    QX_SCORING_E_D350_SPEED_NOT_SPECIFIED = 204,
    QX_SCORING_E_D600_SPEED_NOT_SPECIFIED = 205,
    QX_SCORING_E_D900_SPEED_NOT_SPECIFIED = 206,
    QX_SCORING_E_SEARCH_TIME_CANNOT_BE_MET = 207,
    QX_SCORING_E_JSON_FAILED_TO_PARSE = 300,
    QX_SCORING_E_MISSING_LIVENESS_PARAMETER = 301,
    QX_SCORING_E_INVALID_LIVENESS_PARAMETER = 302,
    QX_SCORING_E_FAILED_TO_CALCULATE_LIVENESS = 303,
    QX_SCORING_E_LIVENESS_UNSUPPORTED = 304
};

/* Scoring methods of qx_scoring_get_scoring_method. */
enum { QX_SCORING_METHOD_NO_CHANGE = 1, QX_SCORING_METHOD_NORMALIZE = 2, QX_SCORING_METHOD_FUSE_D600_D900 = 3 };

/* Answers of qx_scoring_fuse_liveness. */
enum { QX_SCORING_LIVENESS_NO_DECISION = -1, QX_SCORING_LIVENESS_LIVE = 1, QX_SCORING_LIVENESS_SPOOF = 2 };

/* Handle, version, last error ------------------------------------------------ */

/* A new handle with a cleared last error; null when it cannot be made. */
LUMIVEX_API qx_scoring_t* qx_scoring_create(void);
/* Releases the handle and everything it handed out; null is ignored. */
LUMIVEX_API void qx_scoring_destroy(qx_scoring_t* h);
/* 1030109 (1.3.1.9). */
LUMIVEX_API int qx_scoring_get_version(void);
/* "Quelix Scoring Library, version 1.3.1.9 r164442", owned by the library. */
LUMIVEX_API const char* qx_scoring_get_version_string(void);
/* Code of the last call on the handle (0 after a success); 101 for null. */
LUMIVEX_API int qx_scoring_get_last_error(const qx_scoring_t* h);
/* Details of the last failure ("" after a success); null for a null handle. */
LUMIVEX_API const char* qx_scoring_get_last_error_details(const qx_scoring_t* h);

/* Fusion ------------------------------------------------------------------------ */

/* Product fusion of FMR scores (a missing score counts as 0.4343); 0 for none. */
LUMIVEX_API float qx_scoring_fuse_fmr_scores(qx_scoring_t* h, const float* scores, size_t count);
/* 0 when a score is below the minimum, else the fusion of the excess over it. */
LUMIVEX_API float qx_scoring_fuse_fmr_scores_with_minimum(qx_scoring_t* h, const float* scores, size_t count,
                                                          float minimum);
/* Weighted fusion; -1 (no error) when the counts differ. */
LUMIVEX_API float qx_scoring_fuse_fmr_scores_with_weights(qx_scoring_t* h, const float* scores, size_t score_count,
                                                          const float* weights, size_t weight_count);
/* Several samples of one biometric. */
LUMIVEX_API float qx_scoring_fuse_multi_sample_fmr_scores(qx_scoring_t* h, const float* scores, size_t count);
/* Sum of rank scores. */
LUMIVEX_API float qx_scoring_fuse_rank_scores(qx_scoring_t* h, const float* scores, size_t count);
/* Percent scores with one gallery size each, fused for a gallery of
 * result_gallery_size; -1 (no error) when the counts differ. */
LUMIVEX_API float qx_scoring_fuse_percent_scores(qx_scoring_t* h, const float* scores, size_t score_count,
                                                 const int* gallery_sizes, size_t gallery_size_count,
                                                 int result_gallery_size);
LUMIVEX_API float qx_scoring_fuse_percent_scores_with_weights(qx_scoring_t* h, const float* scores, size_t score_count,
                                                              const int* gallery_sizes, size_t gallery_size_count,
                                                              const float* weights, size_t weight_count,
                                                              int result_gallery_size);
LUMIVEX_API float qx_scoring_fuse_multi_sample_percent_scores(qx_scoring_t* h, const float* scores, size_t count);
/* Quality scores (0 to 1) of the ranked candidates of a search in a gallery;
 * 0 to 1, or -1 (no error) for no scores, gallery_size < 1 or a first score
 * below 0. */
LUMIVEX_API double qx_scoring_fuse_ranked_quality_fte_scores(qx_scoring_t* h, const double* scores, size_t count,
                                                             int gallery_size);
/* Rank scores of the two fingerprint matchers as one FMR score (a negative d600
 * means none); -1 (no error) for finger_count <= 0, a non-finite score or scores
 * too large to fuse. */
LUMIVEX_API float qx_scoring_fuse_d600_d900(qx_scoring_t* h, float d600, float d900, int finger_count);
/* QX_SCORING_METHOD_NORMALIZE when the last algorithm is F200, else
 * QX_SCORING_METHOD_NO_CHANGE. */
LUMIVEX_API int qx_scoring_get_scoring_method(qx_scoring_t* h, const qx_scoring_algorithm_t* algorithms, size_t count);

/* Liveness decision over the NUL-terminated UTF-8 JSON text
 *   {"video": {"workflow_data": {"algorithms": [{"name": "B2", "score": 10}, ...],
 *                                "security_level": 50}}}
 * QX_SCORING_LIVENESS_LIVE, _SPOOF, or _NO_DECISION (also the failure value).
 * Failures: 300 not JSON (also null, nested deeper than 64 levels or longer than
 * 32 MiB), 301 a required member missing, 302 a member of the wrong type, 303
 * an unknown algorithm, a score above 100 or any other fault. */
LUMIVEX_API int qx_scoring_fuse_liveness(qx_scoring_t* h, const char* json);

/* Normalisation ----------------------------------------------------------------- */

/* Shift and scale of a ranked candidate list (best first); returns the last
 * error (0). A list that cannot be normalised gives scale 1; one whose scores
 * are too large to normalise by gives shift 0 and scale 1. */
LUMIVEX_API int qx_scoring_calculate_normalization_parameters(qx_scoring_t* h, const float* scores, size_t count,
                                                              float* shift, float* scale);
/* scale * (score - shift). */
LUMIVEX_API float qx_scoring_normalize(qx_scoring_t* h, float shift, float scale, float score);

/* Conversions ------------------------------------------------------------------- */

LUMIVEX_API float qx_scoring_convert_missing_score_data_to_fmr_score(qx_scoring_t* h, int gallery_size,
                                                                     int result_list_size, float lowest_fmr_score);
LUMIVEX_API float qx_scoring_convert_fmr_score_to_fpir_score(qx_scoring_t* h, float fmr_score, int gallery_size);
LUMIVEX_API float qx_scoring_convert_fpir_score_to_fmr_score(qx_scoring_t* h, float fpir_score, int gallery_size);
LUMIVEX_API float qx_scoring_convert_fmr_score_to_percent_score(qx_scoring_t* h, float fmr_score, int gallery_size);
LUMIVEX_API float qx_scoring_convert_fpir_score_to_percent_score(qx_scoring_t* h, float fpir_score);
LUMIVEX_API float qx_scoring_convert_percent_score_to_fmr_score(qx_scoring_t* h, float percent_score, int gallery_size);
LUMIVEX_API float qx_scoring_convert_percent_score_to_fpir_score(qx_scoring_t* h, float percent_score);

/* Q = -log10(a) of the power law 1 - FRR = FMR^a; -1 (no error) for rates
 * outside (0, 1) and other invalid input. */
LUMIVEX_API float qx_scoring_convert_equal_error_rate_to_q(qx_scoring_t* h, float equal_error_rate);
LUMIVEX_API float qx_scoring_convert_error_rates_to_q(qx_scoring_t* h, float fmr, float frr);
LUMIVEX_API float qx_scoring_convert_identification_error_rates_to_q(qx_scoring_t* h, float fpir, float fnir,
                                                                     int gallery_size);
LUMIVEX_API float qx_scoring_convert_recognition_rate_to_q(qx_scoring_t* h, float recognition_rate, int gallery_size);
LUMIVEX_API float qx_scoring_convert_power_law_exponent_to_q(qx_scoring_t* h, float exponent);
LUMIVEX_API float qx_scoring_convert_q_to_power_law_exponent(qx_scoring_t* h, float q);
LUMIVEX_API float qx_scoring_convert_q_to_fusion_weight(qx_scoring_t* h, float q);

/* Probability (genuine prior 0.01) that the match is genuine; -1 (no error)
 * for gallery_size < 1, q < 0 or input that gives no probability (a score or q
 * that is not finite or too large). */
LUMIVEX_API float qx_scoring_calculate_confidence(qx_scoring_t* h, float fmr_score, int gallery_size, float q);
/* log10(gallery_size / rank), 0 beyond the gallery. */
LUMIVEX_API float qx_scoring_calculate_expected_fmr_score_at_rank(qx_scoring_t* h, int rank, int gallery_size);
/* Probability that at least `rank` of gallery_size impostor comparisons reach
 * the FMR score; -1 (no error) for a negative score or a rank outside
 * [1, gallery_size]. */
LUMIVEX_API double qx_scoring_calculate_fpir_for_fmr_score_at_rank(qx_scoring_t* h, double fmr_score, int rank,
                                                                   int gallery_size);

/* Search planning ---------------------------------------------------------------- */

/* Plans a search of gallery_size entries with biometric_count (1, 2, 4 or 10)
 * biometrics per comparison within search_time, from the speeds (comparisons
 * per unit of time) of count algorithms. On success writes the plan's stages
 * (one to three) as three arrays owned by the handle, and returns 0. Failures:
 * 200 no speeds, 201 both D100 and D150, 202 biometric count, 203 no D100 or
 * D150 speed, 204 no D350 speed, 205 no D600 speed (also a speed that is not
 * a positive number), 207 the time cannot be met (also a time that is not a
 * number, or a negative gallery size); the outputs and the previous plan are
 * then left as they were. */
LUMIVEX_API int qx_scoring_calculate_workflow(qx_scoring_t* h, int biometric_count, float search_time,
                                              const qx_scoring_algorithm_t* algorithms, const float* speeds,
                                              size_t count, int gallery_size,
                                              const qx_scoring_algorithm_t** stage_algorithms,
                                              const int** stage_biometric_counts, const float** stage_candidate_counts,
                                              size_t* stage_count);

#ifdef __cplusplus
}
#endif

#endif

// The exported scoring interface: checks the handle and the pointer arguments,
// clears the last error, copies arrays into lists, calls the engine, and turns
// every exception into a stored code.
#include "qx_scoring.h"

#include "core/Exceptions.h"
#include "scoring/Scoring.h"
#include "scoring/ScoringException.h"

#include <cmath>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

using Quelix::ScoringApi::Scoring;
namespace api = Quelix::ScoringApi;

// One handle per caller, holding the engine and the state reported back to the caller. Every
// computing function goes through Call, which rewrites last_error and last_error_details, so the
// two always describe the most recent such call.
struct qx_scoring_s {
    std::shared_ptr<Scoring> engine;
    // 0 means the last computing call succeeded; any other value is a code from the scoring error
    // table.
    int last_error = 0;
    std::string last_error_details;
    // Owns the most recent plan and is replaced on each successful workflow calculation.
    api::WorkflowPlanPtr last_plan;
    // These three arrays back the data pointers that qx_scoring_calculate_workflow hands out. The
    // caller's pointers stay valid until a later non-empty plan replaces these vectors or the
    // handle is destroyed.
    std::shared_ptr<std::vector<qx_scoring_algorithm_t>> plan_algorithms;
    std::shared_ptr<std::vector<int>> plan_biometric_counts;
    std::shared_ptr<std::vector<float>> plan_candidate_counts;
};

namespace {

const char kVersionString[] = "Quelix Scoring Library, version 1.3.1.9 r164442";
// Details text shared by the bad_alloc and length_error handlers.
const char kNoMemory[] = "Could not allocate memory.";

// A null pointer argument that the call would have to read or write.
class NullArgument : public std::invalid_argument {
public:
    // The details name the argument; for example, a null scores array gives: Pointer argument
    // "scores" was NULL.
    explicit NullArgument(const char* name)
        : std::invalid_argument(std::string("Pointer argument \"") + name + "\" was NULL.")
    {}
};

// Records a failure. The caller of Call gets the failure value and reads the code and text back
// through the two getters.
void Fail(qx_scoring_t* h, int code, const std::string& details)
{
    h->last_error = code;
    h->last_error_details = details;
}

// The call frame of every function with a handle: null handle, clearing, the
// engine call, clearing again on success, the failure codes otherwise. A
// number that is not finite (input too large, infinite or not a number) is no
// score: the failure value -1 is returned in its place with the last error 0,
// as for the other input the engine cannot score.
template <class Result, class Body> Result Call(qx_scoring_t* h, Result failure, Body body)
{
    // A null handle cannot hold an error, so nothing is recorded; qx_scoring_get_last_error
    // reports such a handle as QX_SCORING_E_NULL_SCORING_OBJ.
    if (!h) return failure;
    try {
        // Cleared before the body runs so that a call that fails leaves only its own code, never
        // one left over from an earlier call.
        h->last_error = 0;
        h->last_error_details.clear();
        Result result = body();
        h->last_error = 0;
        h->last_error_details.clear();
        // Only float and double results are tested; int results such as scoring methods and
        // liveness answers pass through unchanged.
        if constexpr (std::is_floating_point<Result>::value) {
            if (!std::isfinite(result)) return failure;
        }
        return result;
    } catch (const Quelix::QuelixException& e) {
        Fail(h, e.code, e.message);
    } catch (const NullArgument& e) {
        Fail(h, QX_SCORING_E_NULL_SCORING_OBJ, e.what());
    } catch (const std::bad_alloc&) {
        Fail(h, QX_SCORING_E_OUT_OF_MEMORY, kNoMemory);
    } catch (const std::length_error&) {
        Fail(h, QX_SCORING_E_OUT_OF_MEMORY, kNoMemory);
    } catch (const std::exception& e) {
        Fail(h, QX_SCORING_E_OUT_OF_MEMORY, e.what());
    } catch (...) {
        Fail(h, QX_SCORING_E_OUT_OF_MEMORY, "Unknown failure.");
    }
    // Reached only after one of the handlers has recorded the failure.
    return failure;
}

// A new list of the count elements of an array (none read when count is 0).
template <class T> std::shared_ptr<std::vector<T>> Copy(const T* data, size_t count, const char* name)
{
    // The count is checked before the pointer, so (nullptr, 0) is a valid empty array while
    // (nullptr, 3) fails with the argument's name.
    if (count > 0 && !data) throw NullArgument(name);
    // A count no list can hold (its end pointer would not even exist).
    if (count > std::vector<T>().max_size()) throw std::bad_alloc();
    return count > 0 ? std::make_shared<std::vector<T>>(data, data + count) : std::make_shared<std::vector<T>>();
}

// Checks an output pointer and hands it back. All outputs are checked before any result is
// written, so a null one leaves every output untouched.
template <class T> T* Out(T* pointer, const char* name)
{
    if (!pointer) throw NullArgument(name);
    return pointer;
}

}  // namespace

extern "C" {

// Returns nullptr instead of throwing across the C boundary; the unique_ptr frees the handle if
// creating the engine fails.
qx_scoring_t* qx_scoring_create(void)
{
    try {
        std::unique_ptr<qx_scoring_t> h(new qx_scoring_t());
        h->engine = std::make_shared<Scoring>();
        return h.release();
    } catch (...) {
        return nullptr;
    }
}

// Deleting a null handle does nothing. The handle's plan arrays are freed with it, so pointers
// from qx_scoring_calculate_workflow become invalid afterwards.
void qx_scoring_destroy(qx_scoring_t* h) { delete h; }

int qx_scoring_get_version(void) { return 1030109; }

const char* qx_scoring_get_version_string(void) { return kVersionString; }

// Reads the code without clearing it, so it may be called repeatedly after a failure.
int qx_scoring_get_last_error(const qx_scoring_t* h) { return h ? h->last_error : QX_SCORING_E_NULL_SCORING_OBJ; }

// The text lives in the handle and is rewritten by the next computing call, so copy it before
// calling again. It is empty after a success.
const char* qx_scoring_get_last_error_details(const qx_scoring_t* h)
{
    return h ? h->last_error_details.c_str() : nullptr;
}

float qx_scoring_fuse_fmr_scores(qx_scoring_t* h, const float* scores, size_t count)
{
    return Call(h, -1.0f, [&] { return Scoring::FuseFmrScores(Copy(scores, count, "scores")); });
}

float qx_scoring_fuse_fmr_scores_with_minimum(qx_scoring_t* h, const float* scores, size_t count, float minimum)
{
    return Call(h, -1.0f, [&] { return Scoring::FuseFmrScoresWithMinimum(Copy(scores, count, "scores"), minimum); });
}

float qx_scoring_fuse_fmr_scores_with_weights(qx_scoring_t* h, const float* scores, size_t score_count,
                                              const float* weights, size_t weight_count)
{
    // Scores are copied before weights, so when both are null with non-zero counts the details
    // name "scores".
    return Call(h, -1.0f, [&] {
        auto s = Copy(scores, score_count, "scores");
        auto w = Copy(weights, weight_count, "weights");
        return Scoring::FuseFmrScoresWithWeights(s, w);
    });
}

float qx_scoring_fuse_multi_sample_fmr_scores(qx_scoring_t* h, const float* scores, size_t count)
{
    return Call(h, -1.0f, [&] { return Scoring::FuseMultiSampleFmrScores(Copy(scores, count, "scores")); });
}

float qx_scoring_fuse_rank_scores(qx_scoring_t* h, const float* scores, size_t count)
{
    return Call(h, -1.0f, [&] { return Scoring::FuseRankScores(Copy(scores, count, "scores")); });
}

float qx_scoring_fuse_percent_scores(qx_scoring_t* h, const float* scores, size_t score_count, const int* gallery_sizes,
                                     size_t gallery_size_count, int result_gallery_size)
{
    return Call(h, -1.0f, [&] {
        auto s = Copy(scores, score_count, "scores");
        auto g = Copy(gallery_sizes, gallery_size_count, "gallery_sizes");
        return Scoring::FusePercentScores(s, g, result_gallery_size);
    });
}

float qx_scoring_fuse_percent_scores_with_weights(qx_scoring_t* h, const float* scores, size_t score_count,
                                                  const int* gallery_sizes, size_t gallery_size_count,
                                                  const float* weights, size_t weight_count, int result_gallery_size)
{
    // Copied in the order scores, gallery_sizes, weights; the first null array with a non-zero
    // count is the one named in the details.
    return Call(h, -1.0f, [&] {
        auto s = Copy(scores, score_count, "scores");
        auto g = Copy(gallery_sizes, gallery_size_count, "gallery_sizes");
        auto w = Copy(weights, weight_count, "weights");
        return Scoring::FusePercentScoresWithWeights(s, g, w, result_gallery_size);
    });
}

float qx_scoring_fuse_multi_sample_percent_scores(qx_scoring_t* h, const float* scores, size_t count)
{
    return Call(h, -1.0f, [&] { return Scoring::FuseMultiSamplePercentScores(Copy(scores, count, "scores")); });
}

// The only fusion that returns double. Its failure value is -1.0, and a non-finite double is
// caught in the same way as a non-finite float.
double qx_scoring_fuse_ranked_quality_fte_scores(qx_scoring_t* h, const double* scores, size_t count, int gallery_size)
{
    return Call(h, -1.0,
                [&] { return Scoring::FuseRankedQualityFteScores(Copy(scores, count, "scores"), gallery_size); });
}

float qx_scoring_fuse_d600_d900(qx_scoring_t* h, float d600, float d900, int finger_count)
{
    return Call(h, -1.0f, [&] { return Scoring::FuseD600D900(d600, d900, finger_count); });
}

// The failure value -1 differs from each method constant kNoChange, kNormalize and kFuseD600D900.
// The result is an int, so no finiteness test applies.
int qx_scoring_get_scoring_method(qx_scoring_t* h, const qx_scoring_algorithm_t* algorithms, size_t count)
{
    return Call(h, -1, [&] { return Scoring::GetScoringMethod(Copy(algorithms, count, "algorithms")); });
}

// Fails with QX_SCORING_LIVENESS_NO_DECISION, the same value as an undecided answer; only the last
// error tells the two apart.
int qx_scoring_fuse_liveness(qx_scoring_t* h, const char* json)
{
    return Call(h, static_cast<int>(QX_SCORING_LIVENESS_NO_DECISION), [&] {
        // A null text counts as unparseable JSON, giving code 300 with the table's message, rather
        // than a null argument.
        if (!json) throw Quelix::ScoringApi::ScoringException(QX_SCORING_E_JSON_FAILED_TO_PARSE);
        return Scoring::FuseLiveness(std::string(json));
    });
}

// Returns the last error itself (0 on success); the parameters come back through shift and scale.
int qx_scoring_calculate_normalization_parameters(qx_scoring_t* h, const float* scores, size_t count, float* shift,
                                                  float* scale)
{
    // Needed here because the result is read from h after Call, and Call returns early for a null
    // handle without recording anything.
    if (!h) return QX_SCORING_E_NULL_SCORING_OBJ;
    Call(h, 0, [&] {
        Out(shift, "shift");
        Out(scale, "scale");
        api::NormalizationParameters p = Scoring::CalculateNormalizationParameters(Copy(scores, count, "scores"));
        // Scores too large to normalise by: the answer of a list that cannot be
        // normalised.
        if (!std::isfinite(p.shift) || !std::isfinite(p.scale)) p = api::NormalizationParameters{0.0f, 1.0f};
        *shift = p.shift;
        *scale = p.scale;
        return 0;
    });
    // The return value of Call is ignored; the recorded code is the answer.
    return h->last_error;
}

float qx_scoring_normalize(qx_scoring_t* h, float shift, float scale, float score)
{
    return Call(h, -1.0f, [&] { return Scoring::Normalize(api::NormalizationParameters{shift, scale}, score); });
}

float qx_scoring_convert_missing_score_data_to_fmr_score(qx_scoring_t* h, int gallery_size, int result_list_size,
                                                         float lowest_fmr_score)
{
    return Call(h, -1.0f, [&] {
        return Scoring::ConvertMissingScoreDataToFmrScore(gallery_size, result_list_size, lowest_fmr_score);
    });
}

float qx_scoring_convert_fmr_score_to_fpir_score(qx_scoring_t* h, float fmr_score, int gallery_size)
{
    return Call(h, -1.0f, [&] { return Scoring::ConvertFmrScoreToFpirScore(fmr_score, gallery_size); });
}

float qx_scoring_convert_fpir_score_to_fmr_score(qx_scoring_t* h, float fpir_score, int gallery_size)
{
    return Call(h, -1.0f, [&] { return Scoring::ConvertFpirScoreToFmrScore(fpir_score, gallery_size); });
}

float qx_scoring_convert_fmr_score_to_percent_score(qx_scoring_t* h, float fmr_score, int gallery_size)
{
    // The engine result is narrowed to float inside the body, so the finiteness test in Call
    // judges the narrowed value.
    return Call(h, -1.0f,
                [&] { return static_cast<float>(Scoring::ConvertFmrScoreToPercentScore(fmr_score, gallery_size)); });
}

float qx_scoring_convert_fpir_score_to_percent_score(qx_scoring_t* h, float fpir_score)
{
    return Call(h, -1.0f, [&] { return static_cast<float>(Scoring::ConvertFpirScoreToPercentScore(fpir_score)); });
}

float qx_scoring_convert_percent_score_to_fmr_score(qx_scoring_t* h, float percent_score, int gallery_size)
{
    return Call(h, -1.0f, [&] {
        return static_cast<float>(Scoring::ConvertPercentScoreToFmrScore(percent_score, gallery_size));
    });
}

float qx_scoring_convert_percent_score_to_fpir_score(qx_scoring_t* h, float percent_score)
{
    return Call(h, -1.0f, [&] { return static_cast<float>(Scoring::ConvertPercentScoreToFpirScore(percent_score)); });
}

float qx_scoring_convert_equal_error_rate_to_q(qx_scoring_t* h, float equal_error_rate)
{
    return Call(h, -1.0f, [&] { return Scoring::ConvertEqualErrorRateToQ(equal_error_rate); });
}

float qx_scoring_convert_error_rates_to_q(qx_scoring_t* h, float fmr, float frr)
{
    return Call(h, -1.0f, [&] { return Scoring::ConvertErrorRatesToQ(fmr, frr); });
}

float qx_scoring_convert_identification_error_rates_to_q(qx_scoring_t* h, float fpir, float fnir, int gallery_size)
{
    return Call(h, -1.0f, [&] { return Scoring::ConvertIdentificationErrorRatesToQ(fpir, fnir, gallery_size); });
}

float qx_scoring_convert_recognition_rate_to_q(qx_scoring_t* h, float recognition_rate, int gallery_size)
{
    return Call(h, -1.0f, [&] { return Scoring::ConvertRecognitionRateToQ(recognition_rate, gallery_size); });
}

float qx_scoring_convert_power_law_exponent_to_q(qx_scoring_t* h, float exponent)
{
    return Call(h, -1.0f, [&] { return Scoring::ConvertPowerLawExponentToQ(exponent); });
}

float qx_scoring_convert_q_to_power_law_exponent(qx_scoring_t* h, float q)
{
    return Call(h, -1.0f, [&] { return Scoring::ConvertQToPowerLawExponent(q); });
}

float qx_scoring_convert_q_to_fusion_weight(qx_scoring_t* h, float q)
{
    return Call(h, -1.0f, [&] { return Scoring::ConvertQToFusionWeight(q); });
}

float qx_scoring_calculate_confidence(qx_scoring_t* h, float fmr_score, int gallery_size, float q)
{
    // The engine's fourth argument is fixed at 0.01 and cannot be set through this interface.
    return Call(h, -1.0f,
                [&] { return static_cast<float>(Scoring::CalculateConfidence(fmr_score, gallery_size, q, 0.01f)); });
}

float qx_scoring_calculate_expected_fmr_score_at_rank(qx_scoring_t* h, int rank, int gallery_size)
{
    return Call(h, -1.0f, [&] { return Scoring::CalculateExpectedFmrScoreAtRank(rank, gallery_size); });
}

double qx_scoring_calculate_fpir_for_fmr_score_at_rank(qx_scoring_t* h, double fmr_score, int rank, int gallery_size)
{
    return Call(h, -1.0, [&] { return Scoring::CalculateFpirForFmrScoreAtRank(fmr_score, rank, gallery_size); });
}

// On success, writes stage_count and, for a non-empty plan, three parallel arrays of that length
// owned by the handle. Returns the last error, which is 0 on success. algorithms and speeds share
// one count.
int qx_scoring_calculate_workflow(qx_scoring_t* h, int biometric_count, float search_time,
                                  const qx_scoring_algorithm_t* algorithms, const float* speeds, size_t count,
                                  int gallery_size, const qx_scoring_algorithm_t** stage_algorithms,
                                  const int** stage_biometric_counts, const float** stage_candidate_counts,
                                  size_t* stage_count)
{
    if (!h) return QX_SCORING_E_NULL_SCORING_OBJ;
    // Output pointers are checked first, so a null one fails before any planning work is done.
    Call(h, 0, [&] {
        Out(stage_algorithms, "stage_algorithms");
        Out(stage_biometric_counts, "stage_biometric_counts");
        Out(stage_candidate_counts, "stage_candidate_counts");
        Out(stage_count, "stage_count");
        // Both arrays are copied with the same count. A null speeds array with a count above 0
        // fails naming "speeds" even when algorithms is valid.
        auto a = Copy(algorithms, count, "algorithms");
        auto s = Copy(speeds, count, "speeds");
        auto list = std::make_shared<api::AlgorithmSpeedList>();
        list->reserve(count);
        // Pairs entries by index: algorithms[i] takes speeds[i]. If the same algorithm appears
        // twice, the planner uses the later speed; D100 and D150 together are rejected as mutually
        // exclusive.
        for (size_t i = 0; i < count; ++i) list->push_back(api::AlgorithmSpeed{(*a)[i], (*s)[i]});
        api::WorkflowPlanPtr plan = Scoring::CalculateWorkflow(biometric_count, search_time, list, gallery_size);

        // Everything that can fail is made before the handle changes.
        auto algs = std::make_shared<std::vector<qx_scoring_algorithm_t>>();
        auto counts = std::make_shared<std::vector<int>>();
        auto candidates = std::make_shared<std::vector<float>>();
        for (const api::WorkflowParameter& stage : *plan) {
            algs->push_back(stage.algorithm);
            counts->push_back(stage.biometricCount);
            candidates->push_back(stage.candidateCount);
        }
        // From here on nothing allocates or throws, so the handle never holds a half-updated plan.
        h->last_plan = plan;
        // For an empty plan, the previous arrays and the caller's array outputs are left as they
        // were; only stage_count, set to 0, is written.
        if (!plan->empty()) {
            h->plan_algorithms = algs;
            h->plan_biometric_counts = counts;
            h->plan_candidate_counts = candidates;
            *stage_algorithms = h->plan_algorithms->data();
            *stage_biometric_counts = h->plan_biometric_counts->data();
            *stage_candidate_counts = h->plan_candidate_counts->data();
        }
        *stage_count = plan->size();
        return 0;
    });
    return h->last_error;
}

}  // extern "C"

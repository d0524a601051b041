// The result of one face event of a liveness workflow (blink, smile, head turn).
#pragma once

#include "qx_video_types.h"

#include <set>

namespace Quelix {
namespace VideoApi {

struct EventData {
    EventData(qx_video_face_event_t event, double score) : event_(event), score_(score) {}
    EventData(const EventData& other) = default;
    EventData& operator=(const EventData& other) = default;

    qx_video_face_event_t event_;
    double score_;  // -1: the event was not evaluated; it passes above 50
    std::set<qx_video_detection_feedback_t> feedback_;
};

}  // namespace VideoApi
}  // namespace Quelix

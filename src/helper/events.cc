/*
 * Turns the record-mode values into JSON objects. ordered_json keeps insertion order, so moving an
 * assignment changes the order on the wire. Events carry a "type" member, while SourceCounts and
 * VideoResult give untyped objects that ResultEvent nests.
 */
#include "helper/events.h"

namespace qh {

nlohmann::ordered_json StateEvent::toJson() const {
  nlohmann::ordered_json j;
  j["type"] = "state";
  j["state"] = state;
  // An unset optional leaves its key out altogether; it is not written as null.
  if (backend) j["backend"] = *backend;
  if (startedAt) j["startedAt"] = *startedAt;
  if (systemAudioScope) j["systemAudioScope"] = *systemAudioScope;
  return j;
}

nlohmann::ordered_json LevelsEvent::toJson() const {
  nlohmann::ordered_json j;
  j["type"] = "levels";
  // Both levels must be finite: Emitter::encode refuses an event holding NaN or an infinity, so
  // silence given as minus infinity would lose the whole line.
  j["mic"] = mic;
  j["system"] = system;
  return j;
}

nlohmann::ordered_json DeviceChangedEvent::toJson() const {
  nlohmann::ordered_json j;
  j["type"] = "device-changed";
  j["which"] = which;
  return j;
}

nlohmann::ordered_json ErrorEvent::toJson() const {
  nlohmann::ordered_json j;
  j["type"] = "error";
  j["code"] = code;
  j["message"] = message;
  j["fatal"] = fatal;
  return j;
}

nlohmann::ordered_json SourceCounts::toJson() const {
  nlohmann::ordered_json j;
  j["mic"] = mic;
  j["system"] = system;
  return j;
}

nlohmann::ordered_json ResultEvent::toJson() const {
  nlohmann::ordered_json j;
  j["type"] = "result";
  j["outputPath"] = outputPath;
  j["backend"] = backend;
  j["systemAudioScope"] = systemAudioScope;
  j["startedAt"] = startedAt;
  j["endedAt"] = endedAt;
  j["durationMs"] = durationMs;
  j["pausedMs"] = pausedMs;
  j["sampleRate"] = sampleRate;
  j["frames"] = frames;
  j["underrunFrames"] = underrunFrames.toJson();
  j["droppedFrames"] = droppedFrames.toJson();
  j["sha256"] = sha256;
  // The qualifier is needed: inside this member function a plain toJson would find only the
  // member, which takes no argument.
  j["video"] = qh::toJson(video);
  return j;
}

nlohmann::ordered_json toJson(const VideoEvent& event) {
  nlohmann::ordered_json j;
  j["type"] = event.type;
  j["state"] = event.state;
  if (event.target) j["target"] = *event.target;
  if (event.width) j["width"] = *event.width;
  if (event.height) j["height"] = *event.height;
  if (event.reason) j["reason"] = *event.reason;
  return j;
}

nlohmann::ordered_json toJson(const VideoResult& result) {
  nlohmann::ordered_json j;
  j["path"] = result.path;
  j["durationMs"] = result.durationMs;
  j["width"] = result.width;
  j["height"] = result.height;
  j["sha256"] = result.sha256;
  return j;
}

nlohmann::ordered_json toJson(const NullableVideoResult& result) {
  return result.value ? toJson(*result.value) : nlohmann::ordered_json(nullptr);
}

// Negative when the wall clock was set back between the two points: -1999.9 ms gives -1999, and
// -0.5 ms gives 0.
int64_t durationMsBetween(std::chrono::system_clock::time_point start,
                          std::chrono::system_clock::time_point end) {
  // duration_cast truncates toward zero, as the result's durationMs asks.
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
}

}  // namespace qh

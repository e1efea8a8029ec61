// The record-mode events, as plain values encoded in their wire order.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "capture_core/video_events.h"

namespace qh {

struct StateEvent {
  std::string state;  // "starting", "recording", "paused" or "stopped"
  std::optional<std::string> backend;
  std::optional<std::string> startedAt;  // Timestamp form
  std::optional<std::string> systemAudioScope;

  nlohmann::ordered_json toJson() const;
};

struct LevelsEvent {
  double mic = 0;  // dBFS
  double system = 0;

  nlohmann::ordered_json toJson() const;
};

struct DeviceChangedEvent {
  std::string which;  // "output" or "microphone"

  nlohmann::ordered_json toJson() const;
};

struct ErrorEvent {
  std::string code;
  std::string message;
  bool fatal = false;

  nlohmann::ordered_json toJson() const;
};

struct SourceCounts {
  uint64_t mic = 0;
  uint64_t system = 0;

  nlohmann::ordered_json toJson() const;
  friend bool operator==(const SourceCounts&, const SourceCounts&) = default;
};

struct ResultEvent {
  std::string outputPath;  // absolute
  std::string backend;     // "unknown" when no system-audio source exists
  std::string systemAudioScope;
  std::string startedAt;  // Timestamp form
  std::string endedAt;
  int64_t durationMs = 0;
  int64_t pausedMs = 0;
  int64_t sampleRate = 0;
  uint64_t frames = 0;
  SourceCounts underrunFrames;
  SourceCounts droppedFrames;
  std::string sha256;
  NullableVideoResult video;  // written as null when absent

  nlohmann::ordered_json toJson() const;
};

// Video events and the result's video member, members in their wire order.
nlohmann::ordered_json toJson(const VideoEvent& event);
nlohmann::ordered_json toJson(const VideoResult& result);
// The object, or null.
nlohmann::ordered_json toJson(const NullableVideoResult& result);

// Whole milliseconds from `start` to `end`, truncated toward zero (1999.9 ms gives 1999).
int64_t durationMsBetween(std::chrono::system_clock::time_point start,
                          std::chrono::system_clock::time_point end);

}  // namespace qh

// Diagnostic events of the MCP server side: a level, a target, a fixed
// message and named fields. Nothing installs a receiver by default, so
// events are dropped and nothing reaches standard error; an embedding
// process (or a test) may install one. Safe to emit from any thread.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ombrix::mcp {

enum class EventLevel { Info, Warning };

inline constexpr const char* kTargetManifest = "toolwerk::server::manifest";
inline constexpr const char* kTargetSkills = "toolwerk::server::skills";
inline constexpr const char* kTargetWorkspace = "toolwerk::server::workspace";
inline constexpr const char* kTargetWatch = "toolwerk::server::watch";
inline constexpr const char* kTargetSource = "toolwerk::tools::source";

struct Event {
  EventLevel level = EventLevel::Info;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

using EventReceiver = std::function<void(const Event&)>;

// Installs `receiver` (an empty function removes it). The receiver runs on
// the emitting thread, under the facility's lock: it must not emit itself.
void set_event_receiver(EventReceiver receiver);

// True when a receiver is installed, so callers can skip building fields.
bool events_enabled();

void emit_event(EventLevel level, const char* target, std::string message,
                std::vector<std::pair<std::string, std::string>> fields = {});

}  // namespace ombrix::mcp

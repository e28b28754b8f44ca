/*
 * Turns scaling demands into command lines for the runner it was given, and keeps for each pool
 * the total that was last asked for. Scaling out raises that total and scaling in lowers it by
 * one, so both have to go through the same object for the numbers to hold.
 */
#include "hypervisor/grid/external_scaler.h"

#include <fmt/format.h>

#include <qz/core/clock.h>
#include <qz/core/environment.h>
#include <qz/core/json/escape.h>
#include <qz/core/random.h>

#include "system/command_line.h"

namespace QZ {
namespace {

/// The body holds no single quote, so that it can be pasted between two in a shell.
std::string escape(std::string_view text) {
  std::string escaped;
  for (const char c : JSON::Escape(text)) escaped += c == '\'' ? "\\u0027" : std::string(1, c);
  return escaped;
}

}  // namespace

ExternalScaler::ExternalScaler(bool testMode, CommandRunner run)
    : testMode_(testMode), run_(std::move(run)), randomState_(generateSeed(this)) {}

void ExternalScaler::RequestScaleOut(int32_t number, std::string_view pool, std::string_view reason) {
  if (number < 0) return;
  ++requestCount_;
  int32_t& lastAsked = lastAsked_[std::string(pool)];
  // After a total of 2, a demand for 5 sends 5, or runs the script three times in test mode; a
  // later demand for 4 does nothing.
  if (number <= lastAsked) return;
  if (testMode_) {
    for (int32_t node = lastAsked; node < number; ++node) RunTestScript();
  } else {
    Send({"scaleout", number, pool, reason});
  }
  lastAsked = number;
}

void ExternalScaler::RequestScaleIn(std::string_view pool, std::string_view reason, std::string_view podId) {
  int32_t& lastAsked = lastAsked_[std::string(pool)];
  // Nothing is left to take back at 0, so the total cannot turn negative.
  if (lastAsked == 0) return;
  ++requestCount_;
  // Lowered before sending, because the body states the total that remains: after 5 it says 4.
  --lastAsked;
  if (!testMode_) Send({"scalein", lastAsked, pool, reason, podId});
}

std::string ExternalScaler::WriteBody(const Demand& demand) const {
  // The fragment brings its own comma, so a demand without a pod leaves no gap in the JSON.
  const std::string pod = demand.podId ? fmt::format(R"("PodId": "{}", )", escape(*demand.podId)) : "";
  return fmt::format(
      R"({{ "Action": "{}", "Number": {}, "Pool": "{}", "Reason": "{}", {}"Timestamp": {:f}, "Count": {} }})",
      demand.action, demand.number, escape(demand.pool), escape(demand.reason), pod, getCurrentTime(),
      requestCount_);
}

void ExternalScaler::Send(const Demand& demand) const {
  const std::string url =
      getEnvAsString("SC_SCALER_HOST") + ':' + getEnvAsString("SC_SCALER_PORT") + "/scale";
  run_(joinCommandLine({"curl", "-X", "PATCH", url, "-H", "Content-Type:application/json", "-H",
                        "Accept:application/json", "-d", WriteBody(demand)}));
}

void ExternalScaler::RunTestScript() {
  run_(joinCommandLine({"sh", getEnvAsString("YRL_QTE_IN") + "/launchMinAvailNodes.sh",
                        "podId" + std::to_string(safeRand(randomState_))}));
}

}  // namespace QZ

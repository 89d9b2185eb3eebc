/*
 * Runs nvidia-smi and turns the first line it prints into a Reading of the first GPU's utilisation
 * or temperature. The plain functions run the tool anew at each call, while GpuUsageTool keeps a
 * run between calls and hands out the last outcome meanwhile. Both ways end in reading_of, which
 * decides whether an absent reading gets a cause.
 */
#include "readings/gpu/nvidia_smi.hpp"

#include <algorithm>

#include "config/utf8.hpp"
#include "readings/runner.hpp"
#include "readings/text.hpp"

namespace ombrin::readings {
namespace {

constexpr std::string_view tool = "nvidia-smi";

// Checks the whole output, so an invalid byte after the first line discards that line too.
// next_code_point itself moves i forward.
std::optional<std::string_view> first_valid_line(std::string_view output) {
  for (std::size_t i = 0; i < output.size();) {
    if (!config::next_code_point(output, i)) return std::nullopt;
  }
  return first_line(output);
}

std::vector<std::string> command(const char* field) {
  return {std::string(tool), field, "--format=csv,noheader,nounits"};
}

// The first line the tool said on its error stream, for its failure.
std::string with_its_words(std::string cause, const RunResult& run) {
  const std::string_view said = trim(first_line(trim(run.err)).value_or(""));
  if (!said.empty()) cause += ": " + std::string(said);
  return cause;
}

Reading reading_of(const RunResult& run, Reading (*parse)(std::string_view)) {
  // A machine without the tool has no NVIDIA GPU: normal, not an error. A run cut off by the
  // service's own shut-down is no fault either.
  if (run.status == RunResult::Status::not_found || run.status == RunResult::Status::stopped) {
    return Reading::absent();
  }
  if (!run.succeeded())
    return Reading::absent(with_its_words(run.describe(std::string(tool)), run));
  Reading r = parse(run.out);
  // The parsers give absence without a cause; it is added here.
  if (!r.present()) r.error = std::string(tool) + " printed no number for the first GPU";
  return r;
}

Reading query(const char* field, Reading (*parse)(std::string_view),
              std::chrono::milliseconds limit) {
  return reading_of(run_program(command(field), limit), parse);
}

}  // namespace

Reading parse_first_integer(std::string_view output) {
  const auto line = first_valid_line(output);
  if (!line) return Reading::absent();
  const auto v = to_integer(trim(*line));
  return v ? Reading::of(*v) : Reading::absent();
}

Reading parse_first_real(std::string_view output) {
  const auto line = first_valid_line(output);
  if (!line) return Reading::absent();
  const auto v = to_real(trim(*line));
  return v ? Reading::of(*v) : Reading::absent();
}

Reading gpu_usage(std::chrono::milliseconds limit) {
  return query("--query-gpu=utilization.gpu", &parse_first_integer, limit);
}

Reading gpu_temperature(std::chrono::milliseconds limit) {
  return query("--query-gpu=temperature.gpu", &parse_first_real, limit);
}

Reading get_gpu_usage() { return gpu_usage(nvidia_smi_limit); }

GpuUsageTool::GpuUsageTool(std::chrono::milliseconds limit, std::chrono::milliseconds grace)
    : limit_(limit), grace_(grace) {}

// Defined here because the header only declares ProgramRun, which unique_ptr must see complete to
// delete.
GpuUsageTool::~GpuUsageTool() = default;

void GpuUsageTool::start() {
  if (run_) return;
  run_ = std::make_unique<ProgramRun>(command("--query-gpu=utilization.gpu"), limit_);
  started_ = ProgramRun::Clock::now();
}

// A run left over from an earlier call is collected first, so its figure may date from then.
Reading GpuUsageTool::read() {
  start();
  // With a grace of 1 s, a read 0.4 s after the start waits up to 0.6 s more; a read after the
  // grace has passed only checks whether the run has ended.
  if (const auto outcome = run_->collect(std::max(started_ + grace_, ProgramRun::Clock::now()))) {
    last_ = reading_of(*outcome, &parse_first_integer);
    // Lets the next start() begin a new run.
    run_.reset();
  }
  return last_;
}
Reading get_gpu_temperature() { return gpu_temperature(nvidia_smi_limit); }

}  // namespace ombrin::readings

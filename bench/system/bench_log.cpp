// Cost of one log line: format it and keep it in the in-memory log.
#include <benchmark/benchmark.h>

#include "system/log.h"

static void BM_FormatAndPushLogLine(benchmark::State& state) {
  zl::clear_log_buffer();
  for (auto _ : state) {
    std::string line;
    zl::format_log_line(line, "TFT 下发会话已启动: serial=ABC123 480x480 fmt=1", zl::LogLevel::Info,
                        "lumoracontrolhmi_lib::tft_sender");
    zl::push_log_line(std::move(line));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatAndPushLogLine);

static void BM_DroppedDebugRecord(benchmark::State& state) {
  for (auto _ : state) {
    zl::log_debug("lumoracontrolhmi_lib", "never formatted {}", 42);
  }
}
BENCHMARK(BM_DroppedDebugRecord);

// Cost of answering a web-view request from the embedded front end: the
// perfect-hash lookup alone, and a full serve of the page (fallback chain,
// brotli decode, CSP). Runs on the fixture table (tests/fixtures/dist).
#include <benchmark/benchmark.h>

#include "shell/embedded_assets.h"

static void BM_LookupAsset(benchmark::State& state) {
  const zl::EmbeddedAssetTable& table = zl::embedded_asset_table();
  for (auto _ : state) {
    benchmark::DoNotOptimize(zl::lookup_asset(table, "/assets/main.js"));
    benchmark::DoNotOptimize(zl::lookup_asset(table, "/setting"));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_LookupAsset);

static void BM_ServeIndexPage(benchmark::State& state) {
  const zl::EmbeddedAssetTable& table = zl::embedded_asset_table();
  for (auto _ : state) {
    auto served = zl::serve_app_asset(table, "/", "default-src 'self'; img-src 'self' data:;");
    benchmark::DoNotOptimize(served);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServeIndexPage);

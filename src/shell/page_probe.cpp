#include "shell/page_probe.h"

namespace zl {

void PageProbe::loaded(TimePoint now) {
  loaded_ = true;
  waiting_ = false;
  hang_told_ = false;
  last_sent_ = now;  // the first probe one interval after the load
  ++last_probe_;     // a late answer for the old page matches nothing
}

void PageProbe::gone() {
  loaded_ = false;
  waiting_ = false;
  ++last_probe_;
}

PageProbe::Decision PageProbe::next(TimePoint now) {
  if (!loaded_) return {};
  if (waiting_) {
    if (hang_told_ || now - last_sent_ < limit_) return {};
    hang_told_ = true;
    return {Step::Hung, last_probe_};
  }
  if (now - last_sent_ < interval_) return {};
  waiting_ = true;
  last_sent_ = now;
  return {Step::Probe, ++last_probe_};
}

void PageProbe::answered(std::uint64_t probe) {
  if (!loaded_ || !waiting_ || probe != last_probe_) return;
  waiting_ = false;
  hang_told_ = false;
}

}  // namespace zl

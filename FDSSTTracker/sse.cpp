// The process's choice of lane form for the fHOG kernels.
#include "FDSSTTracker/sse.hpp"

#include <atomic>

namespace sse {
namespace {
std::atomic<Form> g_form{vectorAvailable() ? Form::kVector : Form::kScalar};
}  // namespace

Form form() { return g_form.load(std::memory_order_relaxed); }

Form setForm(Form f) {
  if (!vectorAvailable()) f = Form::kScalar;
  g_form.store(f, std::memory_order_relaxed);
  return f;
}
}  // namespace sse

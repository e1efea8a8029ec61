/*
 * Puts libsoxr's create, process and delete calls behind one exported table, with the sample
 * format, quality and thread count fixed at creation. Each converter carries its stream's filter
 * state between process calls and belongs to the caller until destroy.
 */
#include "capture_core/soxr/soxr_converter.h"

#include <soxr.h>

#include "base/library_table.h"

namespace qh::soxr_converter {
namespace {

soxr_t create(double inputRate, double outputRate) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_t converter = soxr_create(inputRate, outputRate, 1, &error, &io, &quality, &runtime);
  // The error text is dropped, so the caller learns of a refusal only by the null.
  if (error && converter) {
    soxr_delete(converter);
    return nullptr;
  }
  return converter;
}

void destroy(soxr_t converter) { soxr_delete(converter); }

soxr_error_t process(soxr_t converter, const float* in, size_t inLength, size_t* inDone, float* out,
                     size_t outLength, size_t* outDone) {
  // With one channel a frame is one float, so the lengths and done counts are also sample counts.
  return soxr_process(converter, in, inLength, inDone, out, outLength, outDone);
}

const Table kTable{QH_VERSION, &create, &destroy, &process};

}  // namespace
}  // namespace qh::soxr_converter

QH_EXPORT_TABLE(qh_soxr_table, qh::soxr_converter::kTable)

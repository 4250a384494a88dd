// libFuzzer target for the answer dispatcher: any batch, against any set of waiting blocks,
// is read within its bounds and completes only blocks that were attached.
//
// Input: byte 0 chooses the blocks of the pending list (one bit per answer code below), byte 1
// the real-time blocks of the status-answer list (bits 0-5: status requests of kinds 1 to 6,
// bit 6: a printer-status request); the rest is the batch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Veltrane310.h"
#include "testing.h"

namespace {

constexpr int32_t kPendingCodes[8] = {MVL_ANSWER_MICR_READ,     MVL_ANSWER_MICR_REREAD,
                                      MVL_ANSWER_MICR_EXCEPTION, MVL_ANSWER_CLAIM_NOTIFICATION,
                                      MVL_ANSWER_CLAIM,          MVL_ANSWER_RELEASE,
                                      MVL_ANSWER_DIAGNOSTICS,    MVL_ANSWER_CLAIM};

MVL_REQUEST armed(int32_t code, int32_t kind) {
  MVL_REQUEST b{};
  b.window = 1;  // never a real window: the dispatcher only lists what it would post
  b.message = 0x8000;
  b.answerCode = code;
  b.kind = kind;
  b.pending = 1;
  b.value = -1;
  b.outcome = -1;
  b.data[0] = 0xFF;
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Every block lives in one array, so a post of anything else is caught.
  std::vector<MVL_REQUEST> blocks;
  blocks.reserve(8 + 7 + MVL_EASB_SLOT_COUNT);
  std::vector<MVL_REQUEST*> pending, status, easb;
  for (int i = 0; i < 8; ++i) {
    if (data[0] & (1u << i)) pending.push_back(&blocks.emplace_back(armed(kPendingCodes[i], kPendingCodes[i])));
  }
  for (int kind = 1; kind <= 6; ++kind) {
    if (data[1] & (1u << (kind - 1))) status.push_back(&blocks.emplace_back(armed(MVL_ANSWER_RT_STATUS, kind)));
  }
  if (data[1] & 0x40) status.push_back(&blocks.emplace_back(armed(MVL_ANSWER_PRINTER_STATUS, 13)));
  for (int slot = 0; slot < MVL_EASB_SLOT_COUNT; ++slot) easb.push_back(&blocks.emplace_back(armed(0, 0)));

  // The batch in a buffer of exactly its size: reading past it is a heap overflow.
  const std::size_t n = size - 2;
  auto* batch = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  if (n) std::memcpy(batch, data + 2, n);
  const auto result = mvl::testing::dispatchBatch({batch, n}, pending, status, easb, 1234);
  std::free(batch);

  for (MVL_REQUEST* posted : result.posted) {
    if (posted < blocks.data() || posted >= blocks.data() + blocks.size()) std::abort();
  }
  for (const MVL_REQUEST& b : blocks) {
    const bool text = b.answerCode == MVL_ANSWER_MICR_READ || b.answerCode == MVL_ANSWER_MICR_REREAD ||
                      b.answerCode == MVL_ANSWER_DIAGNOSTICS;
    if (text && b.pending == 0 && !std::memchr(b.data, 0, sizeof b.data)) std::abort();
  }
  return 0;
}

#include "xz_encoder.h"

#include <lzma.h>

#include <string>

#include "refused.h"

namespace devkit {

std::vector<std::uint8_t> xz_compress(const std::vector<std::uint8_t>& data, XzFilter filter) {
  lzma_options_lzma lzma2;
  if (lzma_lzma_preset(&lzma2, LZMA_PRESET_DEFAULT)) throw Refused("liblzma has no default LZMA2 preset");
  lzma_filter filters[3];
  std::size_t count = 0;
  if (filter == XzFilter::arm) filters[count++] = {LZMA_FILTER_ARM, nullptr};
  if (filter == XzFilter::armthumb) filters[count++] = {LZMA_FILTER_ARMTHUMB, nullptr};
  filters[count++] = {LZMA_FILTER_LZMA2, &lzma2};
  filters[count] = {LZMA_VLI_UNKNOWN, nullptr};

  std::vector<std::uint8_t> out(lzma_stream_buffer_bound(data.size()));
  std::size_t written = 0;
  const lzma_ret result = lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC32, nullptr, data.data(), data.size(),
                                                    out.data(), &written, out.size());
  if (result != LZMA_OK) throw Refused("XZ encoding failed (liblzma error " + std::to_string(result) + ")");
  out.resize(written);
  return out;
}

}  // namespace devkit

/*
 * Encodes a grey or RGB byte buffer as a JP2 file in memory with OpenJPEG, at a fixed PSNR.
 * encode_jpx sets one fixed-quality layer and builds an image that only describes the components
 * and the tiling. It attaches a stream whose callbacks write into an Output string, then starts
 * compression, feeds each tile through write_tiles and ends it. Output keeps a position that skip
 * and seek may move back, so bytes written earlier can be overwritten.
 */
#include "jpx.h"

#include <openjpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace brellum::pdf {

namespace {

// These deleters free OpenJPEG's objects on every return path of encode_jpx.
struct ImageDeleter {
  void operator()(opj_image_t *image) const noexcept { opj_image_destroy(image); }
};
struct CodecDeleter {
  void operator()(opj_codec_t *codec) const noexcept { opj_destroy_codec(codec); }
};
struct StreamDeleter {
  void operator()(opj_stream_t *stream) const noexcept { opj_stream_destroy(stream); }
};

// The file as it is written; the JP2 writer goes back to fill in a length.
struct Output {
  std::string bytes;
  // The write position, which may be behind bytes.size() after a seek back.
  std::size_t at = 0;
};

OPJ_SIZE_T write_bytes(void *buffer, OPJ_SIZE_T n, void *user) {
  Output &out = *static_cast<Output *>(user);
  // Grows only as needed: with at 10, a size of 12 and n of 5, the string becomes 15 bytes and
  // bytes 10 and 11 are overwritten.
  if (out.at + n > out.bytes.size()) out.bytes.resize(out.at + n);
  std::memcpy(&out.bytes[out.at], buffer, n);
  out.at += n;
  return n;
}

OPJ_OFF_T skip_bytes(OPJ_OFF_T n, void *user) {
  Output &out = *static_cast<Output *>(user);
  // A skip back past the start fails with -1.
  if (n < 0 && static_cast<std::size_t>(-n) > out.at) return -1;
  out.at = static_cast<std::size_t>(static_cast<OPJ_OFF_T>(out.at) + n);
  // Moving past the end pads with zero bytes.
  if (out.at > out.bytes.size()) out.bytes.resize(out.at);
  return n;
}

OPJ_BOOL seek_bytes(OPJ_OFF_T at, void *user) {
  Output &out = *static_cast<Output *>(user);
  if (at < 0) return OPJ_FALSE;
  out.at = static_cast<std::size_t>(at);
  if (out.at > out.bytes.size()) out.bytes.resize(out.at);
  return OPJ_TRUE;
}

// Messages are dropped; a failure shows only in return values and the fixed error strings.
void quiet(const char *, void *) {}

// Each tile of the picture, top left first, row by row.
bool write_tiles(opj_codec_t *codec, opj_stream_t *stream, const std::vector<std::uint8_t> &pixels,
                 std::uint32_t width, std::uint32_t height, unsigned channels,
                 std::uint32_t tile_width, std::uint32_t tile_height) {
  std::vector<std::uint8_t> planes;
  OPJ_UINT32 index = 0;
  // The tile index counts in raster order from the origin, as the grid set up in encode_jpx
  // numbers them.
  for (std::uint32_t y0 = 0; y0 < height; y0 += tile_height)
    for (std::uint32_t x0 = 0; x0 < width; x0 += tile_width, ++index) {
      // Edge tiles are smaller: a 1100-pixel width with 512-pixel tiles gives 512, 512 and 76.
      const std::uint32_t w = std::min(tile_width, width - x0),
                          h = std::min(tile_height, height - y0);
      const std::size_t count = std::size_t{w} * h;
      planes.resize(count * channels);
      for (unsigned c = 0; c < channels; ++c) {
        // Each tile is planar: every channel's count bytes are contiguous, one channel after
        // another.
        std::uint8_t *to = planes.data() + c * count;
        for (std::uint32_t y = 0; y < h; ++y) {
          const std::uint8_t *from =
              pixels.data() + ((std::size_t{y0} + y) * width + x0) * channels + c;
          for (std::uint32_t x = 0; x < w; ++x, from += channels) *to++ = *from;
        }
      }
      if (!opj_write_tile(codec, index, planes.data(), static_cast<OPJ_UINT32>(planes.size()),
                          stream))
        return false;
    }
  return true;
}

}  // namespace

std::string encode_jpx(const std::vector<std::uint8_t> &pixels, std::uint32_t width,
                       std::uint32_t height, unsigned channels, double psnr, std::string &error) {
  // Cleared so that a success leaves `error` empty.
  error.clear();
  opj_cparameters_t parameters;
  opj_set_default_encoder_parameters(&parameters);
  // One quality layer at the PSNR asked for, the irreversible wavelet and,
  // for colour, its decorrelating transform: the smallest lossy file.
  parameters.tcp_numlayers = 1;
  parameters.cp_fixed_quality = 1;
  // With fixed quality, this layer's target is a PSNR in decibels.
  parameters.tcp_distoratio[0] = static_cast<float>(psnr);
  parameters.irreversible = 1;
  // The colour transform needs three components, so grey goes without it.
  parameters.tcp_mct = channels == 3 ? 1 : 0;
  parameters.cblockw_init = 64;
  parameters.cblockh_init = 64;
  // As many levels as the smaller side allows, up to five decompositions:
  // more gain nothing on a picture of a page.
  int levels = 1;
  // One resolution per halving of the smaller side, at most six. A 512 side gives 6 (five
  // decompositions), 16 gives 5, and 1 gives 1.
  for (std::uint32_t side = std::min(width, height); side >= 2 && levels < 6; side /= 2) ++levels;
  parameters.numresolution = levels;

  opj_image_cmptparm_t components[3];
  std::memset(components, 0, sizeof components);
  for (unsigned c = 0; c < channels; ++c) {
    components[c].dx = components[c].dy = 1;
    components[c].w = width;
    components[c].h = height;
    components[c].prec = 8;
    components[c].sgnd = 0;
  }
  // The picture is handed over tile by tile, as bytes, plane by plane: an
  // image of OpenJPEG's own would hold another copy of it, in 32-bit samples,
  // and OpenJPEG's buffers are those of a tile.
  const std::uint32_t tile = jpx_tile_side;
  parameters.tile_size_on = OPJ_TRUE;
  // Tiles never exceed the picture: 300 by 2000 pixels gives 300 by 512 tiles.
  parameters.cp_tdx = static_cast<int>(std::min(width, tile));
  parameters.cp_tdy = static_cast<int>(std::min(height, tile));
  const std::unique_ptr<opj_image_t, ImageDeleter> image(opj_image_tile_create(
      channels, components, channels == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY));
  if (!image) {
    error = "not enough memory to encode the picture";
    return {};
  }
  // The image spans the whole picture from the origin.
  image->x0 = image->y0 = 0;
  image->x1 = width;
  image->y1 = height;

  const std::unique_ptr<opj_codec_t, CodecDeleter> codec(opj_create_compress(OPJ_CODEC_JP2));
  if (!codec) {
    error = "not enough memory to encode the picture";
    return {};
  }
  opj_set_info_handler(codec.get(), quiet, nullptr);
  opj_set_warning_handler(codec.get(), quiet, nullptr);
  opj_set_error_handler(codec.get(), quiet, nullptr);
  Output out;
  const std::unique_ptr<opj_stream_t, StreamDeleter> stream(
      opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_FALSE));
  if (!stream) {
    error = "not enough memory to encode the picture";
    return {};
  }
  // No free function: `out` outlives the stream within this call.
  opj_stream_set_user_data(stream.get(), &out, nullptr);
  opj_stream_set_write_function(stream.get(), write_bytes);
  opj_stream_set_skip_function(stream.get(), skip_bytes);
  opj_stream_set_seek_function(stream.get(), seek_bytes);
  // The calls must come in this order. A run that writes no bytes counts as failed too.
  if (!opj_setup_encoder(codec.get(), &parameters, image.get()) ||
      !opj_start_compress(codec.get(), image.get(), stream.get()) ||
      !write_tiles(codec.get(), stream.get(), pixels, width, height, channels,
                   static_cast<std::uint32_t>(parameters.cp_tdx),
                   static_cast<std::uint32_t>(parameters.cp_tdy)) ||
      !opj_end_compress(codec.get(), stream.get()) || out.bytes.empty()) {
    error = "the picture could not be encoded as JPEG 2000";
    return {};
  }
  return std::move(out.bytes);
}

}  // namespace brellum::pdf

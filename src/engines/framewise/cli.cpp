/*
 * Dispatches the first argument to one of three commands: turn a frame file into a container, turn
 * a container back into a .npy array, or check a container without writing a file. The commands
 * share one argument vector with the command name at index 0, and both writers compare the output
 * path with the input before reading anything. Decompression and verification go through
 * decode_frames, which throws unless the stored digest matches. The output is written in a single
 * call once all coding has succeeded, and the summary line comes last, so an error never follows a
 * success message.
 */
#include "engines/framewise/cli.h"

#include <filesystem>
#include <span>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "common/display.h"
#include "common/errors.h"
#include "common/files.h"
#include "engines/framewise/container.h"
#include "engines/framewise/input.h"
#include "engines/framewise/npy.h"

namespace framewise {

namespace {

namespace fs = std::filesystem;

// The operand at `i`, or an index error naming the command.
const std::string& operand(const std::vector<std::string>& args, size_t i, const char* name) {
  // args[0] is read without a check, so args must hold at least the command name; run_cli returns
  // before dispatch when it is empty. The returned reference lives as long as args.
  if (i >= args.size()) throw std::out_of_range(std::string("missing operand ") + name + " for " + args[0]);
  return args[i];
}

std::string shape_text(const Frame& f) { return "(" + std::to_string(f.rows) + ", " + std::to_string(f.cols) + ")"; }

int compress(const std::vector<std::string>& args, std::ostream& out) {
  const std::string& in_path = operand(args, 1, "IN");
  const std::string& out_path = operand(args, 2, "OUT");
  vq9::refuse_same_file(out_path, {in_path});
  const std::vector<Frame> frames = load_frames(in_path);
  if (frames.empty()) throw std::invalid_argument("no frames in " + in_path);
  const Bytes blob = encode_frames(frames);
  vq9::write_file_atomic(out_path, blob);

  uint64_t samples = 0;
  for (const Frame& f : frames) samples += f.size();
  size_t inter = 0;
  // Mode bytes lie uncompressed in the container, one per frame from offset 19, so the blob itself
  // tells which frames were coded as inter: frame 3 is at byte 22.
  for (size_t i = 0; i < frames.size(); ++i) inter += static_cast<uint8_t>(blob[MODES_OFFSET + i]) == M_INTER;
  // Frames may have zero rows or columns; the floor of 1 keeps the divisor nonzero. Two 4 x 4
  // frames in a 96-byte blob give 96 / 32 = 3.000.
  const double ratio = static_cast<double>(blob.size()) / static_cast<double>(std::max<uint64_t>(samples, 1));
  out << "wrote " << out_path << "  " << blob.size() << " bytes  " << frames.size() << " frames (" << inter
      << " motion-compensated)  " << vq9::fixed(ratio, 3) << " bytes/px\n";
  return 0;
}

int decompress(const std::vector<std::string>& args, std::ostream& out) {
  const std::string& in_path = operand(args, 1, "IN");
  const std::string& out_arg = operand(args, 2, "OUT");
  std::string target = out_arg;
  if (!std::string_view(target).ends_with(".npy")) target += ".npy";
  // The comparison needs the suffixed name, since that is the path written: with IN "a.npy" and
  // OUT "a", comparing the bare operand would miss that both are one file.
  vq9::refuse_same_file(target, {in_path});
  const std::vector<Frame> frames = decode_frames(vq9::read_file(in_path));
  // frames[0] supplies the shape below. decode_frames sizes every frame from one header, so the
  // first stands for all, but it must exist.
  if (frames.empty()) throw std::invalid_argument("the container holds no frames");
  std::vector<std::span<const int64_t>> chunks;
  // Each span points into a frame's samples without copying them, so frames must stay alive and
  // unchanged until write_npy returns.
  for (const Frame& f : frames) chunks.emplace_back(f.data);
  // The smallest integer type that holds every sample, so that no value is
  // cut to fit: 8-bit video stays unsigned 8-bit.
  const Bytes npy = write_npy({frames.size(), frames[0].rows, frames[0].cols}, chunks, smallest_int_type(chunks));
  vq9::write_file_atomic(target, npy);
  out << "wrote " << out_arg << "  " << frames.size() << " frames " << shape_text(frames[0]) << "\n";
  return 0;
}

int verify(const std::vector<std::string>& args, std::ostream& out) {
  const std::string& in_path = operand(args, 1, "IN");
  const std::vector<Frame> frames = decode_frames(vq9::read_file(in_path));
  if (frames.empty()) throw std::invalid_argument("the container holds no frames");
  out << "OK  integrity verified  " << frames.size() << " frames " << shape_text(frames[0]) << "\n";
  return 0;
}

}  // namespace

const std::string& usage_text() {
  static const std::string text =
      "framewise \u2014 lossless video / frame-sequence codec (intra + temporal motion comp).\n"
      "\n"
      "Consecutive frames of natural video are highly redundant, so temporal prediction gives a\n"
      "real lossless gain over coding frames alone; therefore each frame is coded by the cheapest of\n"
      "\n"
      "    raw          \u2014 store the frame (fallback / scene cut),\n"
      "    intra_grad   \u2014 2-D gradient predictor (left+up-upleft), vectorizable both ways,\n"
      "    inter_motion \u2014 block motion compensation from the previous (exact) frame,\n"
      "\n"
      "residuals are entropy-coded once (brotli/xz/zstd), and the whole container carries a\n"
      "SHA-256 integrity trailer. Bit-exact lossless \u2014 for archival/scientific/medical/\n"
      "forensic master video, NOT perceptual streaming (that's H.265/AV1's job).\n"
      "\n"
      "The method is standard signal processing: gradient (planar) prediction, block-matching\n"
      "motion estimation and general-purpose entropy coding of the residuals.\n"
      "\n"
      "CLI:  vq9 video compress  in.y4m|in.npy  out.vq9v\n"
      "      vq9 video decompress in.vq9v       out.npy\n"
      "      vq9 video verify     in.vq9v\n"
      "\n";
  return text;
}

// The video commands write nothing on standard error: errors reach the caller.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& /*err*/) {
  if (args.empty()) {
    out << usage_text();
    return 0;
  }
  const std::string& cmd = args[0];
  // Names match exactly, case included. The whole vector is passed on, so operands start at index
  // 1, and surplus ones are ignored.
  if (cmd == "compress") return compress(args, out);
  if (cmd == "decompress") return decompress(args, out);
  if (cmd == "verify") return verify(args, out);
  out << usage_text();
  return 1;
}

}  // namespace framewise

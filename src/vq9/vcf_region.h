// VCF region extraction: one chromosome's records within a closed position
// interval, cut out of a VCF container into a new, verified VCF container.
//
// The VCF codec is not block-addressable, so the source is restored whole to
// a private temporary file, filtered line by line into a second one, and the
// result goes through the whole-file compressor and its verify-before-write
// gate. Lines are the pieces that end at a line feed (the last may have
// none); a kept line is written byte for byte as it stands in the source, so
// carriage returns and bytes that are not UTF-8 survive. A header line (first
// byte "#") is always kept, wherever it stands. Any other line is a record:
// it is kept when its first TAB-separated field equals the chromosome byte
// for byte and its second field is an integer within [START, END]; records
// with fewer than two fields or a POS that is no integer are dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/settings.h"
#include "common/sink.h"
#include "vq9/container.h"

namespace vq9 {

// A parsed region text "CHR:START-END" (START and END are runs of ASCII
// digits, kept as digit texts without leading zeros so that any length
// compares exactly).
struct VcfRegion {
  std::string chrom;
  std::string start;
  std::string end;

  // Throws VQ9Error "bad region '<text>', expected CHR:START-END" unless the
  // text is CHR (one or more bytes other than ":"), ":", digits, "-", digits,
  // optionally followed by one line feed.
  static VcfRegion parse(std::string_view text);

  // Whether a line (without its line feed) is written: header lines always,
  // records when they fall in the region. `record` tells which a kept line was.
  bool keeps(std::string_view line, bool& record) const;
};

// Restores `input_vq9`, keeps the header lines and the region's records, and
// writes them as a new "vcf" container at `out_vq9` (replaced whole, only
// after the gate passed). Returns the number of records written.
//
// The source must be a VCF container: codec "vcf" (whole-file or framed) or a
// raw fallback; any other codec is refused with VQ9Error before anything is
// restored. The restore and the compression report on `sink`; their errors
// pass through (the gate's refusal as Refusal); the temporary files are
// removed in every case.
uint64_t extract_vcf_region(const std::string& input_vq9, const std::string& region, const std::string& out_vq9,
                            Sink& sink, int backend = B_XZ, int preset = vq9::DEFAULT_PRESET);

}  // namespace vq9

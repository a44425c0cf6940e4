// The BSON form of a Context tree: one byte of value 1, then one BSON
// document. Written only; the platform sender and the trace writer send or
// store these bytes whole.
//
// Value mapping:
//   map / array                       embedded document / array, members in
//                                     key order
//   empty, nullptr                    null
//   double, float                     double (float converted exactly)
//   long, unsigned long               int64 (the same 64 bits)
//   int, unsigned int                 int32 (the same 32 bits)
//   short, signed char                int32, sign-extended
//   unsigned short, unsigned char     int32, zero-extended
//   bool                              boolean
//   std::string                       string, the bytes as held
//   std::shared_ptr<std::vector<unsigned char>>, SharedSpanPtr<unsigned char>
//                                     binary (subtype 0)
//   cv::Mat                           a matrix document (below)
//   anything else                     null
// Leaves holding a whole Context (blobs, lazy leaves) are written as the
// Context they hold, except a SharedSpanPtr, which is binary.
//
// A matrix under the key K is written as the member "$" + K; as an array
// element, as the element {"$": matrix document}. The matrix document is
//   {"format": "IMAGE", "blob": <encoded picture>}
// for a picture (8- or 16-bit unsigned; 3 or 4 channels in 2 dimensions, or
// 1 channel in at most 3) when the format asked is "IMAGE", otherwise
//   {"format": "NDARRAY", "dtype": "uint8".."float64", "shape": [int32...],
//    "encoding": ..., "compression": ..., "blob": ...}
// where "shape" is the sizes then the channel count when not 1. A raw blob
// (no compression, no base64) holds 16- and 32-bit integers big-endian, all
// else little-endian; an "lzma" blob is the 5 property bytes (5D 00 00 01
// 00) and the LZMA stream with its end marker; "base64" makes the blob a
// string, or compresses the base64 text.
//
// Stateless and reentrant; trees (and their matrices) are only read.
#pragma once

#include <string>
#include <vector>

#include "vud/data/context.h"

namespace vud::data::context::v2 {

// The matrix settings handed down the whole walk. The texts are held by
// reference: the caller's strings outlive the walk.
struct packMatParams {
  // The key of the matrix being written (empty for an array element).
  std::string& memberName;
  // "IMAGE" or "NDARRAY".
  const std::string& format;
  // The image encoder's file extension: ".png", ".jpg", ".jpeg", ...
  const std::string& extension;
  // "lzma", "" or "__force_no_compression".
  const std::string& compression;
  // "base64" or anything else (normally "").
  const std::string& encoding;
  // JPEG quality, used with ".jpg" and ".jpeg".
  unsigned char quality;
};

class BSONSerializer {
 public:
  static const std::string IMAGE_FORMAT;  // "IMAGE"
  static const std::string ARRAY_FORMAT;  // "NDARRAY"
  static const std::string BSM_INDICATOR;  // "$"

  // The byte 1 followed by the document of `root`, which must be empty or
  // a map (an empty root, or a map without members, gives the empty
  // document).
  //
  // With "IMAGE", a matrix that is no picture is written as an array,
  // compressed with "lzma" unless the compression is
  // "__force_no_compression". With "NDARRAY", the compression is "lzma" or
  // "" ("__force_no_compression" counts as "").
  //
  // Throws std::runtime_error, leaving no partial result, for a root that
  // is not a map; when a matrix is written, for a format other than
  // "IMAGE" and "NDARRAY" or an unknown compression (either would lose the
  // matrix's bytes); for a key holding a zero byte; for a blob or document
  // beyond BSON's 32-bit lengths; for a failed LZMA compression; and
  // "Could not encode cv::Mat to " + extension + " type" when the image
  // encoder refuses. OpenCV's own exceptions pass through.
  static std::vector<unsigned char> serialize(const Context& root, std::string format,
                                              std::string extension, std::string compression,
                                              std::string encoding, unsigned char quality);
};

// The "dtype" name of an OpenCV type's depth: "uint8", "int8", "uint16",
// "int16", "int32", "float32", "float64"; empty for any other depth.
std::string strMatType(int type);

// `output` becomes the "lzma" compression of `input` (see compressLzma);
// any other name leaves it empty.
void compress(const std::string& name, std::vector<unsigned char>& output,
              const std::vector<unsigned char>& input);
// `output` becomes the LZMA properties (lc 3, lp 0, pb 2, dictionary 64 KiB)
// and the compressed stream with its end marker. Throws std::runtime_error
// when the encoder fails.
void compressLzma(std::vector<unsigned char>& output, const std::vector<unsigned char>& input);

}  // namespace vud::data::context::v2

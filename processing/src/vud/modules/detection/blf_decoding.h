// The BLF face detector's model-file anchor table and its output decoding:
// per anchor a raw score and 16 box values (centre, size and six key points
// as offsets in input pixels), suppressed online in anchor order, and the
// reported face box built from four key points in fractions of the image.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "vud/data/context.h"

namespace vud::modules::BLFDetection {

// Centres in fractions of the network input; the scales multiply the
// predicted offsets.
struct Anchor {
  float x_center;
  float y_center;
  float h;  // vertical scale
  float w;  // horizontal scale
};

// The anchor table of a model file laid out as: u32 0x8034DBE2, u32 L, L
// bytes of network, u32 C, C anchors of four float32 (all little-endian).
// Throws std::runtime_error for a missing buffer, another signature, a
// negative C or a file shorter than 12 + L + 16 C bytes.
std::vector<Anchor> readAnchors(const unsigned char* buffer, std::size_t size);

// score; left, top, right, bottom; six key points (x, y); all but the score
// in fractions of the network input.
using Candidate = std::array<float, 17>;

struct DecodeParameters {
  int inputWidth = 0;
  int inputHeight = 0;
  int imageWidth = 0;
  int imageHeight = 0;
  // Negative: no suppression.
  float iouThreshold = 0.5f;
  float confidenceThreshold = 0.67f;
};

// Candidates above the confidence threshold, in the order the online
// suppression leaves them. `scores` holds one value per anchor, `boxes`
// sixteen.
std::vector<Candidate> decodeCandidates(const float* scores, const float* boxes,
                                        const std::vector<Anchor>& anchors,
                                        const DecodeParameters& parameters);

// The face objects ("id", "class" "face", "confidence", "score", "bbox") of
// the candidates, as an array (empty when there are none).
vud::data::context::v2::Context faceObjects(const std::vector<Candidate>& candidates,
                                            const DecodeParameters& parameters);

}  // namespace vud::modules::BLFDetection

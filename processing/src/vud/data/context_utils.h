// Matrices written into and read from the in-tree blob form (see
// blob_data.h) of any map node.
#pragma once

#include <map>
#include <string>

#include "vud/data/context.h"

namespace cv {
class Mat;
}  // namespace cv

namespace vud::data {

// OpenCV depth <-> "dtype" name of the in-tree blob, depths 0 to 6.
extern const std::map<int, std::string> CvTypeToStr;
extern const std::map<std::string, int> StrToCvType;

// Writes `m` into the members "format", "blob", "dtype" and "shape" of
// `target` (an empty Context becomes a map; other members stay). "shape" is
// the sizes, then the channel count (always, also when it is 1). "blob" is a
// SharedSpanPtr<unsigned char>: with `copy` false and `m` continuous it
// refers to m's own bytes, and the caller keeps m alive as long as the tree
// is used; otherwise it owns a dense copy. A depth outside the table throws
// std::out_of_range "map::at" (after "format" and "blob" are written).
void cvMatToBsm(context::v2::Context& target, const cv::Mat& m, bool copy);

// As cvMatToBsm without a copy, but the "blob" span keeps a header of `m`
// alive with it: the tree holds the pixels as long as any copy of it is
// used, after every other holder of the matrix is gone. The matrix must own
// its pixels or share their reference count (a header over foreign memory
// keeps nothing alive); one that is not continuous is copied.
void cvMatToBsmShared(context::v2::Context& target, const cv::Mat& m);

// The matrix of an in-tree blob (or of a leaf looked through to one); the
// last "shape" entry is the channel count. With `copy` the result owns a
// copy of the bytes; without it the result is a header over the blob's
// bytes, and the tree (with whatever keeps the bytes alive) must outlive
// it. Throws std::runtime_error for a "shape" that is empty, has a size or
// channel count out of range, or needs more bytes than a "blob" span holds
// (a "blob" that is a plain std::shared_ptr<unsigned char> carries no
// length and is trusted); std::out_of_range "map::at" for an unknown dtype;
// the Context errors for missing members and members of the wrong type.
cv::Mat bsmToCvMat(const context::v2::Context& node, bool copy);

}  // namespace vud::data

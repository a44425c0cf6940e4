// The network-part descriptors of every recognition method, built from its
// catalogue row and its check values (method_part_hashes.h):
// MethodParts<MethodId::METHOD9v1000>::Front, ::LastNn and ::LastNnSmall
// (void where the method has no such network); the landmark-aligned fronts
// expect the FDA fitter's own table entry as their fitter hash.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "fitters/cnn_fitter.h"
#include "recognizer/method_catalogue.h"
#include "recognizer/method_part_hashes.h"
#include "recognizer/network_parts.h"

namespace deze::facerec::cnnrimpl {

namespace method_parts_detail {

template <int key_index>
struct KeyOf {
  using type = EncryptionKeyL<key_index>;
};
template <>
struct KeyOf<-1> {
  using type = EmptyEncryptionKey;
};
template <int key_index>
using Key = typename KeyOf<key_index>::type;

template <MethodId id, int part_index, bool gpu_flag>
using Gpu = GPUParamsL<gpu_flag, partCheck(id, part_index).gpu_hash>;

template <MethodId id, int entry>
struct EyeEntry {
  static constexpr EyePart eye = methodRow(id).front.eye_parts[entry];
  static constexpr PartCheck check = partCheck(id, eye.part_index);
  using type =
      crop_by_eyes::CnnPart<eye.part_index, check.part_hash, crop_by_eyes::InputSetL<eye.set>,
                            Key<check.key_index>, GPUParamsL<true, -1>>;
};

template <MethodId id, FrontKind kind = methodRow(id).front.kind>
struct FrontOf;

template <MethodId id>
struct FrontOf<id, FrontKind::eye_one_part> {
  using type = typename EyeEntry<id, 0>::type;
};

template <MethodId id>
struct FrontOf<id, FrontKind::eye_six_parts> {
  using type = crop_by_eyes::TArray6<typename EyeEntry<id, 0>::type, typename EyeEntry<id, 1>::type,
                                     typename EyeEntry<id, 2>::type, typename EyeEntry<id, 3>::type,
                                     typename EyeEntry<id, 4>::type, typename EyeEntry<id, 5>::type,
                                     GPUParamsL<true, -1>>;
};

template <MethodId id>
struct FrontOf<id, FrontKind::landmark> {
  static constexpr const MethodRow& row = methodRow(id);
  static constexpr PartCheck check = partCheck(id, 1);
  using type = crop_by_fda::CnnT<
      row.front.input_rows, row.front.input_cols,
      static_cast<vud::crop_by_fda::CropType>(row.front.crop_type), check.part_hash,
      vud::fitter::CNNFitter::fitter_id_2_cnn_minihash[vud::fitter::IFitter::FITTER_FDA],
      row.front.scale_pixels, row.front.color_input, Key<check.key_index>,
      Gpu<id, 1, row.front_gpu_flag>>;
};

template <MethodId id, int part_index, bool gpu_flag, bool present = (part_index != kNoPart)>
struct LastOf {
  using type = void;
};
template <MethodId id, int part_index, bool gpu_flag>
struct LastOf<id, part_index, gpu_flag, true> {
  static constexpr PartCheck check = partCheck(id, part_index);
  using type =
      NnPart<part_index, check.part_hash, Key<check.key_index>, Gpu<id, part_index, gpu_flag>>;
};

}  // namespace method_parts_detail

// The runner a front's load gives.
template <typename Front>
using RunnerOf = decltype(Front::load(std::declval<const vud::cnn::LoadCNNParams&>(),
                                      std::declval<const std::vector<std::string>&>()));

template <MethodId id>
struct MethodParts {
  static constexpr const MethodRow& row = methodRow(id);
  using Front = typename method_parts_detail::FrontOf<id>::type;
  using LastNn = typename method_parts_detail::LastOf<id, row.last_nn, row.last_nn_gpu_flag>::type;
  using LastNnSmall =
      typename method_parts_detail::LastOf<id, row.last_nn_small, row.last_nn_small_gpu_flag>::type;
};

}  // namespace deze::facerec::cnnrimpl

// The stages of the two-stage region detector and the tree they pass values
// through. This `vud::processing::ProcessingBlock` is a class of its own: it
// is neither the agent's module `vud::modules::ProcessingBlock` nor the
// engine's processing block `kel::ProcessingBlock`.
//
// The tree holds `boost::any` values; `get<T>` and `put` work on it for any
// T through the translator below. A stored `cv::Mat` is a header sharing its
// pixels, so values move between stages without copies.
#pragma once

#include <string>

#include <boost/any.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

namespace vud::processing {

// One tree per detection call; keys are "."-separated paths.
using StageTree = boost::property_tree::basic_ptree<std::string, boost::any>;

// Reads a tree value as T when it holds exactly a T; anything else is a
// failed conversion (the tree's ptree_bad_data).
template <class T>
struct AnyTranslator {
  using internal_type = boost::any;
  using external_type = T;

  boost::optional<T> get_value(const boost::any& value) const {
    if (const T* held = boost::any_cast<T>(&value)) return *held;
    return boost::none;
  }
  boost::optional<boost::any> put_value(const T& value) const { return boost::any(value); }
};

// A step of the detector. Stages hold no per-call state, so one stage may
// serve several trees; the caller serialises calls on one tree.
class ProcessingBlock {
 public:
  virtual ~ProcessingBlock() = default;
  virtual void operator()(StageTree& tree) = 0;
};

}  // namespace vud::processing

namespace boost::property_tree {

template <class T>
struct translator_between<boost::any, T> {
  using type = vud::processing::AnyTranslator<T>;
};
// Settles the tie with the library's own same-type translator.
template <>
struct translator_between<boost::any, boost::any> {
  using type = id_translator<boost::any>;
};

}  // namespace boost::property_tree

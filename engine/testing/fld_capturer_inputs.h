// Configuration blocks of the FLD capturer's tests and benchmark over the
// test engine root's models. No test framework, so that benchmarks include
// it too.
#pragma once

#include <string>

#include "fda_capturer_inputs.h"

namespace engine_testing {

// An "fld_capturer" of the type ("frontal", "left_profile", ...) with the
// other members.
inline std::string fldMembers(const std::string& capturer_type, const std::string& rest) {
  return "<capturer_impl_name>fld_capturer</capturer_impl_name><capturer_type>" + capturer_type +
         "</capturer_type>" + rest;
}

// "uld" over the real parts run by the ONNX Runtime of `lib_dir`, its first
// part alone for faces from 0.3 of the width up (the smaller parts find a
// second, false face on astronaut.png).
inline std::string fldUldMembers(const std::string& lib_dir) {
  return "<detector_type>uld</detector_type><num_threads>1</num_threads><min_size>0.3</min_size>" +
         uldNetworkMembers(lib_dir);
}

inline const std::string kFldMeshMembers =
    "<fitter_type>mesh</fitter_type><mesh_file>share/fitters/mesh.model</mesh_file>\n";
inline const std::string kFldFdaMembers =
    "<fitter_type>fda</fitter_type><fda_file>share/fitters/fda.model</fda_file>\n";

}  // namespace engine_testing

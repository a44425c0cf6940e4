// The check values of the recognition methods' network parts: per method
// and part index, the mini_hash the loaded network must report, the one of
// its GPU variant (-1: none) and the model key table's block
// "recognizer_part[N]" the file is read with (-1: no key). They are identity
// checks against a wrong file, not a security measure: anyone can compute a
// file's hash. Part 0 of the landmark-aligned methods is the FDA fitter,
// checked by the fitter's own table.
//
// The values are those that engine_model_write --describe prints for the
// reference part set of engine/testing/make_recognizer_parts.py, which also
// writes this text; a test compares them with a freshly made set. METHOD9v300's
// parts are the real face network's (engine/testing/make_face_network_parts.py
// --method9v300 prints their rows).
#pragma once

#include <cstddef>
#include <cstdint>

#include "recognizer/method_catalogue.h"

namespace deze::facerec::cnnrimpl {

struct PartCheck {
  MethodId method;
  int part_index;
  int32_t part_hash;
  int32_t gpu_hash;
  int key_index;
};

// clang-format off
inline constexpr PartCheck kPartChecks[] = {
    {MethodId::METHOD6v1, 0, 800272310, -1, -1},  // front
    {MethodId::METHOD6v2, 0, 19570660, -1, -1},  // front
    {MethodId::METHOD6v3, 0, 903205211, -1, -1},  // front
    {MethodId::METHOD6v4, 0, 1353361271, -1, -1},  // front
    {MethodId::METHOD6v5, 0, 1677134050, -1, -1},  // front
    {MethodId::METHOD6v5, 1, 1810303455, -1, -1},  // last_nn
    {MethodId::METHOD6v5, 2, 2078764251, -1, -1},  // last_nn_small
    {MethodId::METHOD6v6, 0, 432538326, -1, 0},  // front
    {MethodId::METHOD6v6, 1, 923346887, -1, 1},  // last_nn
    {MethodId::METHOD6v6, 2, 1432193566, -1, 2},  // last_nn_small
    {MethodId::METHOD6v7, 1, 1834166298, -1, 3},  // front
    {MethodId::METHOD6v7, 2, 386939721, -1, 4},  // last_nn
    {MethodId::METHOD6v7, 3, 1898253880, -1, 5},  // last_nn_small
    {MethodId::METHOD7v1, 0, 1111852699, -1, -1},  // front
    {MethodId::METHOD7v1, 1, 330362860, -1, -1},  // front
    {MethodId::METHOD7v1, 2, 1685001583, -1, -1},  // front
    {MethodId::METHOD7v1, 3, 1873059290, -1, -1},  // front
    {MethodId::METHOD7v1, 4, 1823742357, -1, -1},  // front
    {MethodId::METHOD7v1, 5, 158224233, -1, -1},  // last_nn
    {MethodId::METHOD7v2, 0, 117935759, -1, -1},  // front
    {MethodId::METHOD7v2, 1, 29335202, -1, -1},  // front
    {MethodId::METHOD7v2, 2, 1945785745, -1, -1},  // front
    {MethodId::METHOD7v2, 3, 627105227, -1, -1},  // front
    {MethodId::METHOD7v2, 4, 1421543146, -1, -1},  // front
    {MethodId::METHOD7v2, 5, 214243031, -1, -1},  // last_nn
    {MethodId::METHOD7v3, 0, 573629874, -1, -1},  // front
    {MethodId::METHOD7v3, 1, 909552309, -1, -1},  // front
    {MethodId::METHOD7v3, 2, 1305813959, -1, -1},  // front
    {MethodId::METHOD7v3, 3, 34806906, -1, -1},  // front
    {MethodId::METHOD7v3, 4, 699383137, -1, -1},  // front
    {MethodId::METHOD7v3, 5, 1443487410, -1, -1},  // last_nn
    {MethodId::METHOD7v3, 6, 757914941, -1, -1},  // last_nn_small
    {MethodId::METHOD7v6, 0, 1710331607, -1, 6},  // front
    {MethodId::METHOD7v6, 1, 1076108991, -1, 7},  // front
    {MethodId::METHOD7v6, 2, 1339198843, -1, 8},  // front
    {MethodId::METHOD7v6, 3, 1047798184, -1, 9},  // front
    {MethodId::METHOD7v6, 4, 1996391130, -1, 10},  // front
    {MethodId::METHOD7v6, 5, 1290513252, -1, 11},  // last_nn
    {MethodId::METHOD7v6, 6, 1592200930, -1, 12},  // last_nn_small
    {MethodId::METHOD7v7, 1, 1831937624, -1, 13},  // front
    {MethodId::METHOD7v7, 2, 1732757816, -1, 14},  // last_nn
    {MethodId::METHOD7v7, 3, 1118710884, -1, 15},  // last_nn_small
    {MethodId::METHOD8v6, 0, 34614401, -1, 16},  // front
    {MethodId::METHOD8v6, 1, 933077969, -1, 17},  // last_nn
    {MethodId::METHOD8v6, 2, 1904759488, -1, 18},  // last_nn_small
    {MethodId::METHOD8v7, 1, 413362017, -1, 19},  // front
    {MethodId::METHOD8v7, 2, 1041625932, -1, 20},  // last_nn
    {MethodId::METHOD8v7, 3, 1795146669, -1, 21},  // last_nn_small
    {MethodId::METHOD9v30, 1, 892774111, 67996949, 22},  // front
    {MethodId::METHOD9v30, 2, 479302812, 546686715, 23},  // last_nn
    {MethodId::METHOD9v30, 3, 680983917, 817908584, 24},  // last_nn_small
    {MethodId::METHOD9v300, 1, 1514378611, 1411681082, 25},  // front
    {MethodId::METHOD9v300, 2, 1158151617, 53666497, 26},  // last_nn
    {MethodId::METHOD9v300, 3, 1038741576, 1959650607, 27},  // last_nn_small
    {MethodId::METHOD9v1000, 1, 1484216032, 608625606, 28},  // front
    {MethodId::METHOD9v1000, 2, 987868077, 1056830567, 29},  // last_nn
    {MethodId::METHOD9v1000, 3, 740521201, 670305654, 30},  // last_nn_small
    {MethodId::METHOD9v30MASK, 1, 2125513005, 191115110, 31},  // front
    {MethodId::METHOD9v30MASK, 2, 1528332992, 152713156, 32},  // last_nn
    {MethodId::METHOD9v30MASK, 3, 1986904527, 1239049209, 33},  // last_nn_small
    {MethodId::METHOD9v300MASK, 1, 987801556, 1554918897, 34},  // front
    {MethodId::METHOD9v300MASK, 2, 591275742, 227947432, 35},  // last_nn
    {MethodId::METHOD9v300MASK, 3, 409182838, 341652571, 36},  // last_nn_small
    {MethodId::METHOD9v1000MASK, 1, 92679897, 75658515, 37},  // front
    {MethodId::METHOD9v1000MASK, 2, 495821697, 1936143749, 38},  // last_nn
    {MethodId::METHOD9v1000MASK, 3, 1435712881, 922988640, 39},  // last_nn_small
    {MethodId::METHOD10v30, 1, 1671441149, 128232403, 40},  // front
    {MethodId::METHOD10v30, 2, 12832488, 1696736943, 41},  // last_nn
    {MethodId::METHOD10v30, 3, 1460846877, 1196145044, 42},  // last_nn_small
    {MethodId::METHOD10v100, 1, 1894949815, 1942855426, 43},  // front
    {MethodId::METHOD10v100, 2, 358183948, 1294579493, 44},  // last_nn
    {MethodId::METHOD10v100, 3, 1504372282, 2135422452, 45},  // last_nn_small
    {MethodId::METHOD10v1000, 1, 1219550002, 1726004122, 46},  // front
    {MethodId::METHOD10v1000, 2, 1330566443, 1273174009, 47},  // last_nn
    {MethodId::METHOD10v1000, 3, 865475663, 892246040, 48},  // last_nn_small
    {MethodId::METHOD11v30, 1, 1671441149, 128232403, -1},  // front
    {MethodId::METHOD11v30, 2, 12832488, 1696736943, -1},  // last_nn
    {MethodId::METHOD11v30, 3, 1669393659, 1937791946, -1},  // last_nn_small
    {MethodId::METHOD11v100, 1, 1894949815, 1942855426, -1},  // front
    {MethodId::METHOD11v100, 2, 358183948, 1294579493, -1},  // last_nn
    {MethodId::METHOD11v100, 3, 1115555562, 71842546, -1},  // last_nn_small
    {MethodId::METHOD11v1000, 1, 2022286868, 28561025, 49},  // front
    {MethodId::METHOD11v1000, 2, 1819750149, 1956721888, 50},  // last_nn
    {MethodId::METHOD11v1000, 3, 1167684480, 1837124641, 51},  // last_nn_small
    {MethodId::METHOD12v30, 1, 230876904, 230876904, 52},  // front
    {MethodId::METHOD12v30, 2, 486000952, 486000952, 53},  // last_nn
    {MethodId::METHOD12v30, 3, 1989315151, 1989315151, 54},  // last_nn_small
    {MethodId::METHOD12v50, 1, 2022688432, 2022688432, 55},  // front
    {MethodId::METHOD12v50, 2, 538881809, 538881809, 56},  // last_nn
    {MethodId::METHOD12v50, 3, 703525163, 703525163, 57},  // last_nn_small
    {MethodId::METHOD12v100, 1, 1287103273, 1287103273, 58},  // front
    {MethodId::METHOD12v100, 2, 275562207, 275562207, 59},  // last_nn
    {MethodId::METHOD12v100, 3, 1008152037, 1008152037, 60},  // last_nn_small
    {MethodId::METHOD12v300, 1, 1810933473, 1810933473, 61},  // front
    {MethodId::METHOD12v300, 2, 2050243619, 2050243619, 62},  // last_nn
    {MethodId::METHOD12v300, 3, 1157055059, 1157055059, 63},  // last_nn_small
    {MethodId::METHOD12v1000, 1, 718338677, 718338677, 64},  // front
    {MethodId::METHOD12v1000, 2, 2051155963, 2051155963, 65},  // last_nn
    {MethodId::METHOD12v1000, 3, 1201074494, 1201074494, 66},  // last_nn_small
};
// clang-format on

// The row of a method's part; a part the table lacks is no constant.
constexpr const PartCheck& partCheck(MethodId method, int part_index) {
  for (const PartCheck& check : kPartChecks)
    if (check.method == method && check.part_index == part_index) return check;
  throw "no check values for this part";
}

}  // namespace deze::facerec::cnnrimpl

// The built program's dynamic symbol table: the processing library's block
// functions and the exported interface over Context trees are exported, the
// engine's C-interface entries and the C++ of that interface are not.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string commandOutput(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 4096> chunk{};
  size_t n = 0;
  while (pipe && (n = fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0)
    out.append(chunk.data(), n);
  return out;
}

std::string definedDynamicSymbols(const std::string& program) {
  return commandOutput("nm -D --defined-only '" + program + "'");
}

TEST(LantrixSymbols, ExportsTheBlockFunctionsAndNoEntry) {
  const char* program = std::getenv("LANTRIX_PATH");
  ASSERT_NE(program, nullptr);
  const std::string symbols = definedDynamicSymbols(program);
  ASSERT_FALSE(symbols.empty());
  for (const char* name :
       {"VUDProcessingBlock_processSparse", "VUDProcessingBlock_destroy", "vudFreeStr",
        "_vud_ProcessingBlock_wrap", "_vud_ProcessingBlock_deserializeConfig"})
    EXPECT_NE(symbols.find(std::string(" T ") + name + "\n"), std::string::npos) << name;
  EXPECT_EQ(symbols.find("_facerec_v3_"), std::string::npos);
}

TEST(LantrixSymbols, ExportsTheInterfaceOverContextTreesAndNothingElseOfIt) {
  const char* program = std::getenv("LANTRIX_PATH");
  const char* library = std::getenv("ENGINE_CAPI_LIBRARY");
  ASSERT_NE(program, nullptr);
  ASSERT_NE(library, nullptr);
  const std::string symbols = definedDynamicSymbols(program);
  const char* const names[] = {"VUDContext_create",
                               "VUDContext_destroy",
                               "VUDContext_clone",
                               "VUDContext_copy",
                               "VUDContext_clear",
                               "VUDContext_compare",
                               "VUDContext_empty",
                               "VUDContext_getLength",
                               "VUDContext_reserve",
                               "VUDContext_freePtr",
                               "VUDContext_getKeys",
                               "VUDContext_getByKey",
                               "VUDContext_getOrInsertByKey",
                               "VUDContext_contains",
                               "VUDContext_erase",
                               "VUDContext_getByIndex",
                               "VUDContext_pushBack",
                               "VUDContext_putStr",
                               "VUDContext_putLong",
                               "VUDContext_putDouble",
                               "VUDContext_putBool",
                               "VUDContext_getStr",
                               "VUDContext_getStrSize",
                               "VUDContext_getLong",
                               "VUDContext_getUnsignedLong",
                               "VUDContext_getDouble",
                               "VUDContext_getBool",
                               "VUDContext_isNone",
                               "VUDContext_isArray",
                               "VUDContext_isObject",
                               "VUDContext_isBool",
                               "VUDContext_isLong",
                               "VUDContext_isUnsignedLong",
                               "VUDContext_isDouble",
                               "VUDContext_isString",
                               "VUDContext_isDataPtr",
                               "VUDContext_createFromJsonFile",
                               "VUDContext_saveToJsonFile",
                               "VUDContext_putDataPtr",
                               "VUDContext_putConstDataPtr",
                               "VUDContext_allocDataPtr",
                               "VUDContext_getDataPtr",
                               "VUDContext_createFromEncodedImage",
                               "VUDContext_createFromFrame",
                               "VUDException_getMessage",
                               "VUDException_getErrorCode",
                               "VUDException_deleteException",
                               "VUDProcessingBlock_destroyBlock",
                               "VUDProcessingBlock_processContext",
                               "VUDProcessingBlock_getException",
                               "VUDFaceAttributesEstimator_createByConfig"};
  ASSERT_EQ(std::size(names), 51u);
  for (const char* name : names)
    EXPECT_NE(symbols.find(std::string(" T ") + name + "\n"), std::string::npos) << name;

  // Every C++ symbol of the project's own that the interface's library
  // defines stays inside (the standard library's instantiations it also
  // holds are exported for the shared libraries that use them).
  std::istringstream defined(commandOutput("nm -g --defined-only '" + std::string(library) + "'"));
  std::string line;
  int cxx = 0;
  while (std::getline(defined, line)) {
    const std::string name = line.substr(line.find_last_of(' ') + 1);
    if (name.rfind("_Z", 0) != 0 ||
        (name.find("3vud") == std::string::npos && name.find("4deze") == std::string::npos))
      continue;
    ++cxx;
    EXPECT_EQ(symbols.find(" " + name + "\n"), std::string::npos) << name;
  }
  EXPECT_GT(cxx, 0) << "the library's symbols were not read";
}

}  // namespace

// The built program's dynamic symbol table: the processing library's block
// functions are exported, the engine's C-interface entries are not.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string definedDynamicSymbols(const std::string& program) {
  const std::string command = "nm -D --defined-only '" + program + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 4096> chunk{};
  size_t n = 0;
  while (pipe && (n = fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0)
    out.append(chunk.data(), n);
  return out;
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

}  // namespace

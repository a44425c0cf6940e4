// OpenCV's three text forms of one configuration: a file storage's nodes
// written again by OpenCV as YAML or JSON, and two node trees compared.
#pragma once

#include <gtest/gtest.h>

#include <opencv2/core/persistence.hpp>

#include <string>

namespace engine_testing {

inline void writeNode(cv::FileStorage& out, const std::string& name, const cv::FileNode& node) {
  if (node.isMap() || node.isSeq()) {
    out.startWriteStruct(name, node.isMap() ? cv::FileNode::MAP : cv::FileNode::SEQ);
    for (const cv::FileNode& child : node) writeNode(out, node.isMap() ? child.name() : "", child);
    out.endWriteStruct();
  } else if (node.isInt()) {
    out.write(name, static_cast<int>(node));
  } else if (node.isReal()) {
    out.write(name, static_cast<double>(node));
  } else if (node.isString() || node.isNone()) {
    // An empty XML element has no type; the other forms write it as an
    // empty text, which every reader takes alike.
    out.write(name, static_cast<std::string>(node));
  } else {
    ADD_FAILURE() << "a node of type " << node.type() << " under \"" << name << "\"";
  }
}

// The top-level map `root` as OpenCV writes it to a file named "*`form`"
// (".yml" or ".json").
inline std::string storageAs(const cv::FileNode& root, const std::string& form) {
  cv::FileStorage out(form, cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  for (const cv::FileNode& child : root) writeNode(out, child.name(), child);
  return out.releaseAndGetString();
}

// Same types, names, order and values all the way down (an empty XML
// element matches an empty text); `where` names the node in failures.
inline void expectSameNodes(const cv::FileNode& a, const cv::FileNode& b,
                            const std::string& where) {
  if (a.isNone() && b.isString()) {
    EXPECT_EQ(static_cast<std::string>(b), "") << where;
    return;
  }
  ASSERT_EQ(a.type(), b.type()) << where;
  if (a.isMap() || a.isSeq()) {
    ASSERT_EQ(a.size(), b.size()) << where;
    cv::FileNodeIterator i = a.begin();
    cv::FileNodeIterator j = b.begin();
    for (size_t k = 0; k < a.size(); ++k, ++i, ++j) {
      const cv::FileNode x = *i;
      const cv::FileNode y = *j;
      const std::string name = a.isMap() ? x.name() : std::to_string(k);
      if (a.isMap()) {
        EXPECT_EQ(x.name(), y.name()) << where;
      }
      expectSameNodes(x, y, where + "/" + name);
    }
  } else if (a.isInt()) {
    EXPECT_EQ(static_cast<int>(a), static_cast<int>(b)) << where;
  } else if (a.isReal()) {
    EXPECT_DOUBLE_EQ(static_cast<double>(a), static_cast<double>(b)) << where;
  } else if (a.isString()) {
    EXPECT_EQ(static_cast<std::string>(a), static_cast<std::string>(b)) << where;
  }
}

}  // namespace engine_testing

// Tag trees of ISO/IEC 15444-1 B.10.2 with incremental coding: each call codes (or
// decodes) only as much of a leaf's value as its threshold asks for, and the next
// call continues where the earlier ones stopped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "j2k/core/J2kEnv.h"
#include "j2k/core/BitIO.h"

namespace qxj2k {

struct tag_tree_t {
    uint8_t*** known;  // per level: rows x columns, 1 once the node's value is coded
    int32_t*** value;  // per level: node values (decoder: valid where known)
    int32_t* level_rows;
    int32_t* level_cols;
    int32_t** leaves;  // the caller's leaf values (encoder), never freed by the tree
    int32_t*** state;  // per level: the lower bound reached so far (0 = not visited)
    int32_t rows;
    int32_t cols;
    int32_t levels;  // level 0 is the 1 x 1 root, level levels - 1 the leaves
    union {
        bit_writer* writer;
        bit_reader* reader;
    } bits;
};

// Value the decoder returns when the leaf lies above the threshold.
constexpr int32_t TAG_TREE_ABOVE = 0x7fffffff;

void initializeTagTreeEncoder(j2k_env* env, tag_tree_t* tree, int32_t** leaves, int32_t rows, int32_t cols,
                              bit_writer* writer);
void initializeTagTreeDecoder(j2k_env* env, tag_tree_t* tree, int32_t** leaves, int32_t rows, int32_t cols,
                              bit_reader* reader);
// Bytes of the tables of a rows x columns tree (a multiple of the pointer size), and
// a decoder tree built in such memory of the caller's (pointer-aligned): it lives and
// is released with that memory, never with freeTagTreeDecoder.
size_t tag_tree_bytes(j2k_env* env, int32_t rows, int32_t cols);
void initializeTagTreeDecoderIn(j2k_env* env, tag_tree_t* tree, void* memory, int32_t rows, int32_t cols,
                                bit_reader* reader);
void calculateTagTreeValues(tag_tree_t* tree);
void updateTagTreeEncoder(j2k_env* env, tag_tree_t* tree, int32_t** leaves);
// Writes the bits telling whether the leaf's value is at most threshold, and the
// value itself when it is.
void encodeEnoughIncrementally(j2k_env* env, tag_tree_t* tree, int32_t threshold, int32_t start_level,
                               int32_t start_row, int32_t start_col, int32_t leaf_row, int32_t leaf_col,
                               int32_t leaf_level);
// The leaf's value when it is at most threshold; a value above threshold
// (TAG_TREE_ABOVE or the decoded value) otherwise; -1 when the whole path was
// already known.
int32_t decodePartialIncrementally(j2k_env* env, tag_tree_t* tree, int32_t threshold, int32_t start_level,
                                   int32_t start_row, int32_t start_col, int32_t leaf_row, int32_t leaf_col,
                                   int32_t leaf_level);
void freeTagTreeEncoder(j2k_env* env, tag_tree_t* tree);
void freeTagTreeDecoder(j2k_env* env, tag_tree_t* tree);

}  // namespace qxj2k

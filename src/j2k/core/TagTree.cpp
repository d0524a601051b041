/*
 * Implements tag trees for packet headers. Each tree's tables share one block, sized by layout_of
 * and laid out by build_levels; level 0 is the 1x1 root and the last level holds the leaves. For
 * encoding, leaf values are copied in and each parent is the minimum of up to four children.
 * encodeEnoughIncrementally and decodePartialIncrementally walk the same path from a start node to
 * a leaf, keeping per-node lower bounds (state) and known flags across calls. Each call therefore
 * writes or reads only bits beyond those earlier calls handled, and encoder and decoder must see
 * the same sequence of paths and thresholds.
 */
#include "j2k/core/TagTree.h"

#include <algorithm>
#include <cstring>

namespace qxj2k {

namespace {

// Every table of a tree lies in one block that starts with the per-level value
// tables (so `value` is the block to free): the level sizes, then per level the row
// pointers of `value`, `known` and `state`, then the samples. `known` and `state` are
// cleared; `value` is not. A tree costs one allocation, not 6 per level.
struct TreeLayout {
    // Starts at 1 for the root; the loop adds one level per halving.
    int32_t levels = 1;
    size_t pointers = 0, nodes = 0, bytes = 0;
};

TreeLayout layout_of(j2k_env* env, int32_t rows, int32_t cols)
{
    if (rows < 1 || cols < 1) ErrorExit(env, QX_J2K_E_INTERNAL);
    TreeLayout l;
    // Example: 5x3 halves as (5,3), (3,2), (2,1), (1,1), which gives 4 levels.
    for (int32_t r = rows, c = cols; r > 1 || c > 1; r = (r + 1) / 2, c = (c + 1) / 2) ++l.levels;
    size_t row_pointers = 0;
    for (int32_t k = 0, r = rows, c = cols; k < l.levels; ++k, r = (r + 1) / 2, c = (c + 1) / 2) {
        row_pointers += static_cast<size_t>(r);
        l.nodes += static_cast<size_t>(r) * static_cast<size_t>(c);
    }
    // For 5x3 the levels have 11 rows and 24 nodes, so there are 3 * 4 + 3 * 11 = 45 pointers;
    // with 8-byte pointers that is 45 * 8 + 2 * 4 * 4 + 24 * 9 = 608 bytes.
    l.pointers = 3 * static_cast<size_t>(l.levels) + 3 * row_pointers;
    l.bytes = l.pointers * sizeof(void*) + 2 * static_cast<size_t>(l.levels) * sizeof(int32_t) +
              l.nodes * (2 * sizeof(int32_t) + 1);
    // Pointer-aligned, so that trees can follow each other in one block.
    l.bytes = (l.bytes + sizeof(void*) - 1) / sizeof(void*) * sizeof(void*);
    return l;
}

void build_levels(tag_tree_t* t, const TreeLayout& l, void* memory, int32_t** leaves, int32_t rows, int32_t cols)
{
    // This zeroes the reader and writer too, so callers set them afterwards.
    std::memset(t, 0, sizeof(*t));
    t->leaves = leaves;
    t->rows = rows;
    t->cols = cols;
    const int32_t levels = l.levels;
    void** ptr = static_cast<void**>(memory);
    t->value = reinterpret_cast<int32_t***>(ptr);
    t->known = reinterpret_cast<uint8_t***>(ptr + levels);
    t->state = reinterpret_cast<int32_t***>(ptr + 2 * levels);
    void** row_tables = ptr + 3 * levels;
    // After the pointers come level_rows, level_cols, the values, the states and the known bytes,
    // in that order.
    auto* ints = reinterpret_cast<int32_t*>(ptr + l.pointers);
    t->level_rows = ints;
    t->level_cols = ints + levels;
    int32_t* values = ints + 2 * levels;
    int32_t* states = values + l.nodes;
    auto* known = reinterpret_cast<uint8_t*>(states + l.nodes);
    // States and known flags are adjacent, so one memset clears both; values are left alone
    // because the decoder reads a value only at a known node and the encoder fills every value.
    std::memset(states, 0, l.nodes * (sizeof(int32_t) + 1));
    t->levels = levels;
    // Filled from the leaf level at full size up to the root, halving and rounding up each time.
    for (int32_t k = levels - 1, r = rows, c = cols; k >= 0; --k, r = (r + 1) / 2, c = (c + 1) / 2) {
        t->level_rows[k] = r;
        t->level_cols[k] = c;
        t->value[k] = reinterpret_cast<int32_t**>(row_tables);
        t->known[k] = reinterpret_cast<uint8_t**>(row_tables + r);
        t->state[k] = reinterpret_cast<int32_t**>(row_tables + 2 * r);
        row_tables += 3 * r;
        for (int32_t i = 0; i < r; ++i) {
            t->value[k][i] = values;
            t->state[k][i] = states;
            t->known[k][i] = known;
            values += c;
            states += c;
            known += c;
        }
    }
}

void allocate_levels(j2k_env* env, tag_tree_t* t, int32_t** leaves, int32_t rows, int32_t cols)
{
    std::memset(t, 0, sizeof(*t));
    const TreeLayout l = layout_of(env, rows, cols);
    build_levels(t, l, SafeMallocInternal(env, l.bytes), leaves, rows, cols);
}

void free_levels(j2k_env* env, tag_tree_t* t)
{
    if (!t) return;
    // value is the start of the block, so freeing it releases the whole tree.
    if (t->value) SafeFreeInternal(env, t->value);
    t->value = nullptr;
    t->known = nullptr;
    t->state = nullptr;
    t->level_rows = t->level_cols = nullptr;
    t->levels = 0;
}

// Path coordinates for the levels start_level + 1 .. leaf_level (entry k = level
// start_level + 1 + k), in the caller's array (a tree has at most 33 levels).
using tree_path = int32_t[33][2];
void make_path(j2k_env* env, const tag_tree_t* t, int32_t start_level, int32_t leaf_row, int32_t leaf_col,
               int32_t leaf_level, tree_path& path)
{
    // The path array holds at most 33 entries.
    if (start_level < 0 || leaf_level >= t->levels || start_level > leaf_level || leaf_row < 0 || leaf_col < 0 ||
        leaf_row >= t->level_rows[leaf_level] || leaf_col >= t->level_cols[leaf_level] || leaf_level - start_level > 33)
        ErrorExit(env, QX_J2K_E_INTERNAL);
    int32_t r = leaf_row, c = leaf_col;
    for (int32_t l = leaf_level; l > start_level; --l) {
        path[l - start_level - 1][0] = r;
        path[l - start_level - 1][1] = c;
        // (r + 2) / 2 - 1 equals r / 2 for r >= 0, so row 5 has parent row 2.
        r = (r + 2) / 2 - 1;
        c = (c + 2) / 2 - 1;
    }
}

struct Walker {
    int32_t start_level, start_row, start_col;
    const tree_path& path;
    // At the start level the coordinates are the caller's, not taken from the path.
    int32_t row(int32_t l) const { return l == start_level ? start_row : path[l - start_level - 1][0]; }
    int32_t col(int32_t l) const { return l == start_level ? start_col : path[l - start_level - 1][1]; }
};

// Current bound of a node: its state, or (below the root) the parent's when 0.
int32_t bound(tag_tree_t* t, const Walker& w, int32_t l)
{
    int32_t& s = t->state[l][w.row(l)][w.col(l)];
    // A child's value is never below its parent's, so a fresh node starts from the parent's bound;
    // it is stored so later calls keep it.
    if (s == 0 && l > 0) s = t->state[l - 1][w.row(l) / 2][w.col(l) / 2];
    return s;
}

// First level from the start down to the leaf whose node is not known; leaf_level
// + 1 when every node of the path is known.
int32_t first_unknown(tag_tree_t* t, const Walker& w, int32_t leaf_level)
{
    int32_t l = w.start_level;
    while (l <= leaf_level && t->known[l][w.row(l)][w.col(l)]) ++l;
    return l;
}

}  // namespace

void initializeTagTreeEncoder(j2k_env* env, tag_tree_t* tree, int32_t** leaves, int32_t rows, int32_t cols,
                              bit_writer* writer)
{
    allocate_levels(env, tree, leaves, rows, cols);
    tree->bits.writer = writer;
    // leaves must hold rows rows of cols values each.
    calculateTagTreeValues(tree);
}

void initializeTagTreeDecoder(j2k_env* env, tag_tree_t* tree, int32_t** leaves, int32_t rows, int32_t cols,
                              bit_reader* reader)
{
    allocate_levels(env, tree, leaves, rows, cols);
    tree->bits.reader = reader;
}

size_t tag_tree_bytes(j2k_env* env, int32_t rows, int32_t cols) { return layout_of(env, rows, cols).bytes; }

void initializeTagTreeDecoderIn(j2k_env* env, tag_tree_t* tree, void* memory, int32_t rows, int32_t cols,
                                bit_reader* reader)
{
    // With no leaves, calculateTagTreeValues and updateTagTreeEncoder must not be used here;
    // memory needs at least tag_tree_bytes(rows, cols) bytes, pointer-aligned.
    build_levels(tree, layout_of(env, rows, cols), memory, nullptr, rows, cols);
    tree->bits.reader = reader;
}

void calculateTagTreeValues(tag_tree_t* t)
{
    int32_t leaf = t->levels - 1;
    for (int32_t r = 0; r < t->rows; ++r)
        std::memcpy(t->value[leaf][r], t->leaves[r], static_cast<size_t>(t->cols) * sizeof(int32_t));
    // Example: with 3 child rows, parent row 1 takes only child row 2, since row 3 does not exist.
    for (int32_t k = leaf - 1; k >= 0; --k) {
        int32_t cr = t->level_rows[k + 1], cc = t->level_cols[k + 1];
        for (int32_t r = 0; r < t->level_rows[k]; ++r)
            for (int32_t c = 0; c < t->level_cols[k]; ++c) {
                int32_t m = t->value[k + 1][2 * r][2 * c];
                if (2 * c + 1 < cc) m = std::min(m, t->value[k + 1][2 * r][2 * c + 1]);
                if (2 * r + 1 < cr) {
                    m = std::min(m, t->value[k + 1][2 * r + 1][2 * c]);
                    if (2 * c + 1 < cc) m = std::min(m, t->value[k + 1][2 * r + 1][2 * c + 1]);
                }
                t->value[k][r][c] = m;
            }
    }
}

void updateTagTreeEncoder(j2k_env*, tag_tree_t* tree, int32_t** leaves)
{
    // The new leaves must have the shape given at initialisation; states and known flags are not
    // reset.
    tree->leaves = leaves;
    calculateTagTreeValues(tree);
}

void encodeEnoughIncrementally(j2k_env* env, tag_tree_t* t, int32_t threshold, int32_t start_level, int32_t start_row,
                               int32_t start_col, int32_t leaf_row, int32_t leaf_col, int32_t leaf_level)
{
    tree_path path;
    make_path(env, t, start_level, leaf_row, leaf_col, leaf_level, path);
    Walker w{start_level, start_row, start_col, path};
    int32_t l = first_unknown(t, w, leaf_level);
    bool go = l <= leaf_level;
    // The parent is known with a value above the threshold, so the child is too and no bit is
    // written; the decoder makes the same check, which keeps both in step.
    if (go && l > start_level && t->value[l - 1][w.row(l) / 2][w.col(l) / 2] > threshold) go = false;
    for (; go && l <= leaf_level; ++l) {
        int32_t r = w.row(l), c = w.col(l);
        int32_t s = bound(t, w, l);
        int32_t v = t->value[l][r][c];
        // Trace with value 2 and state 0: threshold 0 writes 0 and stops at s = 1; threshold 1
        // writes 0 and stops at s = 2; threshold 2 writes 1 and marks the node known.
        while (s < v && s <= threshold) {
            writeBit(env, t->bits.writer, 0);
            t->state[l][r][c] = ++s;
        }
        // The stored state holds the progress, and the nodes below stay unknown.
        if (s > threshold) break;
        writeBit(env, t->bits.writer, 1);
        t->known[l][r][c] = 1;
    }
}

int32_t decodePartialIncrementally(j2k_env* env, tag_tree_t* t, int32_t threshold, int32_t start_level,
                                   int32_t start_row, int32_t start_col, int32_t leaf_row, int32_t leaf_col,
                                   int32_t leaf_level)
{
    tree_path path;
    make_path(env, t, start_level, leaf_row, leaf_col, leaf_level, path);
    Walker w{start_level, start_row, start_col, path};
    // Returns -1 when the whole path was already known and nothing was read, TAG_TREE_ABOVE when
    // the value lies above the threshold as far as the bits show, or else the leaf's value.
    int32_t result = TAG_TREE_ABOVE;
    int32_t l = first_unknown(t, w, leaf_level);
    if (l > leaf_level) {
        result = -1;
    } else if (l > start_level && t->value[l - 1][w.row(l) / 2][w.col(l) / 2] > threshold) {
        result = TAG_TREE_ABOVE;
    } else {
        bit_reader* reader = t->bits.reader;
        for (; l <= leaf_level; ++l) {
            int32_t r = w.row(l), c = w.col(l);
            int32_t s = bound(t, w, l);
            bool stopped = false;
            for (;;) {
                if (s > threshold) {
                    stopped = true;
                    break;
                }
                if (readBit(reader)) {
                    // The only place the decoder writes a value, at the moment the node becomes
                    // known.
                    t->value[l][r][c] = s;
                    t->known[l][r][c] = 1;
                    break;
                }
                t->state[l][r][c] = ++s;
                // A 0 bit that came from past the end of the data is no information: stop
                // there instead of counting the node up for ever. (Bits of the last byte
                // itself are real and still count.)
                if (reader->overrun) {
                    stopped = true;
                    break;
                }
            }
            if (stopped) {
                result = TAG_TREE_ABOVE;
                break;
            }
            // Below the leaf, a newly known node passes its value down as the child's starting
            // bound.
            if (l == leaf_level || s > threshold) {
                result = s;
                break;
            }
        }
    }
    return result;
}

void freeTagTreeEncoder(j2k_env* env, tag_tree_t* tree) { free_levels(env, tree); }

void freeTagTreeDecoder(j2k_env* env, tag_tree_t* tree) { free_levels(env, tree); }

}  // namespace qxj2k

/*
 * Serves the embedded face-quality models and configuration from one constant table. fa_bin looks
 * a block up by id in that table. RegisterModels hands the same table, split by its fast flag into
 * two maps, to the built-in model registry once per process. InflateConfiguration turns the
 * compressed configuration into text.
 */
#include "evaluators/FAConfigs.h"

#include "features/ModuleHandles.h"

#include <zlib.h>

#include <memory>
#include <mutex>
#include <stdexcept>

namespace Quelix {
namespace FAConfigs {

namespace {
struct Entry {
    int id;
    const unsigned char* data;
    const uint64_t* size;  // the address, so that the table is constant data
    bool fast;
};
constexpr Entry kModels[] = {
    {104, fa_104_bin, &fa_104_bin_size, false}, {105, fa_105_bin, &fa_105_bin_size, false},
    {106, fa_106_bin, &fa_106_bin_size, false}, {107, fa_107_bin, &fa_107_bin_size, false},
    {108, fa_108_bin, &fa_108_bin_size, false}, {110, fa_110_bin, &fa_110_bin_size, false},
    {111, fa_111_bin, &fa_111_bin_size, false}, {116, fa_116_bin, &fa_116_bin_size, false},
    {117, fa_117_bin, &fa_117_bin_size, false}, {118, fa_118_bin, &fa_118_bin_size, false},
    {122, fa_122_bin, &fa_122_bin_size, true},  {123, fa_123_bin, &fa_123_bin_size, true},
    {124, fa_124_bin, &fa_124_bin_size, true},
};
const size_t kBufferSize = 1500000;
}  // namespace

BuiltinBlock fa_bin(int id)
{
    // Linear search over the thirteen entries; an unknown id gives the empty block.
    for (const Entry& e : kModels)
        if (e.id == id) return {e.data, size_t(*e.size)};
    return {nullptr, 0};
}

void RegisterModels()
{
    static std::once_flag once;
    // call_once makes concurrent or repeated calls register only once; a registration that throws
    // leaves the flag unset, so a later call retries.
    std::call_once(once, [] {
        BuiltinModelTable table;
        for (const Entry& e : kModels) (e.fast ? table.fastModels : table.models)[e.id] = {e.data, size_t(*e.size)};
        table.unexpected = "  Unexpected ZiveZezodoroz parseSubSpace_Resource; res_id: ";
        table.unexpectedFast = "  Unexpected ZiveZezodoroz parseSubSpaceFast_Resource; res_id: ";
        RegisterBuiltinModels(P_USING_FA_CONFIG, std::move(table));
    });
}

std::string InflateConfiguration()
{
    // The buffer is zeroed and must hold the whole text, because the stream is inflated in a
    // single call.
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBufferSize]());
    z_stream stream{};
    stream.next_in = const_cast<unsigned char*>(merge_fa_config_xml_comp());
    stream.avail_in = uInt(fa_config_xml_comp_size);
    stream.next_out = buffer.get();
    stream.avail_out = uInt(kBufferSize);
    if (inflateInit(&stream) != Z_OK) throw std::runtime_error("ZiveZezodoroz - the configuration cannot be inflated");
    // Z_FINISH with a fixed output buffer: a stream longer than 1,500,000 bytes stops short of
    // Z_STREAM_END and is refused below.
    const int status = inflate(&stream, Z_FINISH);
    const uLong length = stream.total_out;
    // The stream state is released before the outcome is judged, so the throw below leaks nothing.
    inflateEnd(&stream);
    if (status != Z_STREAM_END)
        throw std::runtime_error("ZiveZezodoroz - the built-in configuration is damaged or too long");
    std::string text(reinterpret_cast<const char*>(buffer.get()), size_t(length));
    text.push_back('\n');
    return text;
}

}  // namespace FAConfigs
}  // namespace Quelix

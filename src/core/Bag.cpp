/*
 * Implements the property bag as a std::map from key string to a DataType slot. Every setter goes
 * through prepare, which finds or inserts the slot, clears text that is no longer the active kind
 * and destroys any owned object being replaced, then records the new kind. Objects handed to
 * setObject are owned by the bag. They are destroyed by remove, clear, the destructor, or a later
 * set of another value under the same key. Getters read fields without converting between kinds.
 */
#include "core/Bag.h"

#include <iterator>

Bag* Bag::create() { return new Bag(); }
IBag* CreateBag() { return Bag::create(); }
void Bag::destroy() { delete this; }

Bag::~Bag() { clear(); }

Bag* Bag::clone() const
{
    // The copy is held in AutoIObjectPtr until release() hands it to the caller.
    AutoIObjectPtr<Bag> copy(create());
    for (const auto& entry : values) {
        DataType& target = copy->values[entry.first];
        const DataType& source = entry.second;
        target.kind = source.kind;
        switch (source.kind) {
        case 1: target.integral = source.integral; break;
        case 2: target.floating = source.floating; break;
        case 3: target.text = source.text; break;
        case 4: {
            const ICloneable* cloneable = dynamic_cast<const ICloneable*>(source.object);
            // An object that is not ICloneable leaves the copy's entry with kind 4 and a null
            // object.
            target.object = cloneable ? cloneable->clone() : nullptr;
            break;
        }
        default: break;
        }
    }
    return copy.release();
}

const Bag::DataType* Bag::find(const char* name) const
{
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
}

bool Bag::has(const char* name) const { return find(name) != nullptr; }
uint32_t Bag::count() const { return static_cast<uint32_t>(values.size()); }

const char* Bag::getName(uint32_t index) const
{
    if (index >= values.size()) return nullptr;
    // std::next walks the map from its start, so the cost grows with index.
    return std::next(values.begin(), index)->first.c_str();
}

void Bag::remove(const char* name)
{
    auto it = values.find(name);
    if (it == values.end()) return;
    IObject* object = it->second.object;
    // The entry is erased before its object is destroyed.
    values.erase(it);
    if (object) object->destroy();
}

void Bag::clear()
{
    for (auto& entry : values) {
        IObject* object = entry.second.object;
        // Each pointer is cleared before destroy runs, so the map never holds a pointer to a
        // destroyed object.
        entry.second.object = nullptr;
        if (object) object->destroy();
    }
    values.clear();
}

const char* Bag::getString(const char* name) const
{
    const DataType* value = find(name);
    if (!value) return nullptr;
    return value->kind == 3 ? value->text.c_str() : "";
}

int Bag::getIntegral(const char* name) const
{
    const DataType* value = find(name);
    // The integral field is not reset when the kind changes, so this returns the last integer
    // stored under the key.
    return value ? value->integral : 0;
}

double Bag::getFloating(const char* name) const
{
    const DataType* value = find(name);
    return value ? value->floating : 0.0;
}

IObject* Bag::getObject(const char* name) const
{
    const DataType* value = find(name);
    return value && value->kind == 4 ? value->object : nullptr;
}

Bag::DataType& Bag::prepare(const char* name, int kind, const IObject* keep)
{
    // operator[] inserts a kind-0 slot when the key is absent.
    DataType& value = values[name];
    if (value.kind != kind && value.kind == 3) value.text.clear();
    // The object passed as keep survives. This lets setObject store the object the key already
    // holds without destroying it.
    if (value.object && value.object != keep) {
        IObject* old = value.object;
        value.object = nullptr;
        old->destroy();
    }
    value.kind = kind;
    return value;
}

void Bag::setString(const char* name, const char* text)
{
    // The copy is taken first because text may point into this very entry's string, as in
    // setString("a", getString("a")). prepare would clear that string before it is read.
    std::string copy(text);  // before anything changes
    prepare(name, 3).text.swap(copy);
}

void Bag::setIntegral(const char* name, int value) { prepare(name, 1).integral = value; }
void Bag::setFloating(const char* name, double value) { prepare(name, 2).floating = value; }

void Bag::setObject(const char* name, IObject* object)
{
    DataType* value;
    try {
        value = &prepare(name, 4, object);
    } catch (...) {
        // Ownership passed to the bag with the call, so the object is destroyed when it cannot be
        // stored.
        if (object) object->destroy();  // the bag took it over
        throw;
    }
    value->object = object;
}

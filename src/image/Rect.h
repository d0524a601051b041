// An axis-aligned rectangle: top-left corner (x, y) and size. Plain value; all
// zero by default. A search rectangle may reach past an image's borders.
#pragma once

template <class T> struct Rect {
    T x = T();
    T y = T();
    T width = T();
    T height = T();
};

// Two and three values of one type. Array<Pair<int> > carries pixel positions as
// column, row.
#pragma once

template <class T> struct Pair {
    T first = T();
    T second = T();
};

template <class T> struct Triplet {
    T first = T();
    T second = T();
    T third = T();
};

// Nelder-Mead downhill simplex minimisation of a function of up to 150 variables
// (reflection 1, expansion 2, contraction 1/2, shrink 1/2; stops when the simplex
// is smaller than `tol` in the L1 sense, or after 50000 iterations).
//
// x0 and x may be the same array. A problem of more than 150 variables is
// refused: a message goes to standard output, x is left as it was and the
// result is a quiet NaN.
#pragma once

const int kFminsMaxDimension = 150;

double fminsbase(void* data, double (*f)(double* x, void* data), int n, double* x0, double* x, double tol);
double fmins(void* data, double (*f)(double*, void*), int n, double* x0, double* x, double tol);
double fmins(double (*f)(double*), int n, double* x0, double* x, double tol);
float fmins(void* data, float (*f)(float*, void*), int n, float* x0, float* x, float tol);
float fmins(float (*f)(float*), int n, float* x0, float* x, float tol);

double DummyFuncDouble(double* x, void* f);
float DummyFuncFloat(float* x, void* f);

// Turns a member function of T into an objective: pass the stub as data and
// ErrorFunc as the function.
template <class T, class R> struct FminsStub {
    T* object;
    R (T::*function)(double* x);
    static double ErrorFunc(double* x, void* stub)
    {
        FminsStub* self = static_cast<FminsStub*>(stub);
        return double((self->object->*(self->function))(x));
    }
};

// A float objective seen as a double one.
struct FloatAdapter {
    int n;
    void* data;
    float (*f)(float*, void*);
    double Func(double* x);
};

/*
 * Rethrows the exception being handled so that typed catch clauses can sort it into an HRESULT and
 * a text.
 */
#include "com/CaughtFailure.h"

#include <cxxabi.h>

#include <exception>
#include <new>

CaughtFailure TranslateCaughtException() {
    try {
        throw;
    } catch (unsigned int thrown) {
        return {static_cast<HRESULT>(thrown), nullptr};
    } catch (int thrown) {
        return {thrown, nullptr};
    } catch (const std::bad_alloc& e) {
        // Must be tested before std::exception, its base, which would turn it into E_FAIL.
        return {E_OUTOFMEMORY, e.what()};
    } catch (const std::exception& e) {
        return {E_FAIL, e.what()};
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return {E_FAIL, kInternalErrorText};
    }
}

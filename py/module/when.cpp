// The conditional-chain builders `When` and `WhenThen`: `when(c)` opens a
// branch, `then(v)` finishes it, and `otherwise(d)` folds the chain into
// nested IfElse nodes. Both objects are immutable; every call works on copies.

#include <nanobind/nanobind.h>

#include "binding.h"
#include "convert.h"
#include "frames.h"

namespace dravik {

namespace {

using namespace nb::literals;

}  // namespace

void register_when_classes(nb::module_& m) {
    // The class objects are made once per process.
    static nb::handle when_type;
    static nb::handle when_then_type;
    if (!when_type) {
        nb::class_<PyWhen> when(m, "When");
        when.def("then", [](const PyWhen& self, nb::handle value) {
            WhenThen chain = self.chain;
            Expr cond = self.pending;
            Expr v = into_expr(value.ptr());
            chain.push(std::move(cond), std::move(v));
            return wrap_when_then(std::move(chain));
        }, nb::arg("value").none(), nb::sig("def then(self, value: " DV_INTO_EXPR ") -> WhenThen"));
        when_type = when.inc_ref();

        nb::class_<PyWhenThen> when_then(m, "WhenThen");
        when_then.def("when", [](const PyWhenThen& self, nb::handle cond) {
            WhenThen chain = self.chain;
            Expr c = into_expr(cond.ptr());
            return wrap_when(std::move(chain), std::move(c));
        }, nb::arg("cond").none(), nb::sig("def when(self, cond: " DV_INTO_EXPR ") -> When"));
        when_then.def("otherwise", [](const PyWhenThen& self, nb::handle default_) {
            WhenThen chain = self.chain;
            Expr d = into_expr(default_.ptr());
            return wrap_built(WhenThen::otherwise(std::move(chain), std::move(d)));
        }, nb::arg("default").none(), nb::sig("def otherwise(self, default: " DV_INTO_EXPR ") -> Expr"));
        when_then_type = when_then.inc_ref();
    }
    module_add(m.ptr(), "When", when_type.ptr());
    module_add(m.ptr(), "WhenThen", when_then_type.ptr());
}

}  // namespace dravik

// The Python class `GroupBy`: an input plan and its key expressions, made by
// `LazyFrame.group_by` and `group_by_bar`. `agg` checks nothing itself: the
// aggregation's errors travel in the returned LazyFrame.

#include <nanobind/nanobind.h>

#include "convert.h"
#include "frames.h"
#include "runtime/stop.h"

namespace dravik {

nb::object wrap_group_by(LazyPlan plan, std::vector<Expr> keys) {
    return nb::cast(new PyGroupBy(std::move(plan), std::move(keys)), nb::rv_policy::take_ownership);
}

void register_group_by_class(nb::module_& m) {
    static nb::handle type;
    if (!type) {
        nb::class_<PyGroupBy> cls(m, "GroupBy");
        cls.def("agg", [](PyGroupBy& self, nb::handle expressions) {
            // Converting can run Python code, so it happens before the lock.
            std::vector<Expr> aggs = expressions_arg(expressions.ptr());
            auto [plan, keys] = [&] {
                PayloadGuard guard(self.lock);
                return std::pair<LazyPlan, std::vector<Expr>>(self.plan, self.keys);
            }();
            return wrap_lazy_frame(LazyPlan::agg(std::move(plan), std::move(keys), std::move(aggs)));
        }, nb::arg("expressions").none(),
           nb::sig("def agg(self, expressions: Expr | str | typing.Iterable[Expr | str]) -> LazyFrame"));
        type = cls.inc_ref();
    }
    module_add(m.ptr(), "GroupBy", type.ptr());
}

}  // namespace dravik

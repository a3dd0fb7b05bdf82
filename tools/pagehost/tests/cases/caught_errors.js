// A control's failing HRESULT reaches script as an exception it can catch.
var c = new ActiveXObject("PagehostTest.Ctrl");
function attempt(what, f) {
    try {
        f();
        print(what + ": no error");
    } catch (e) {
        print(what + ": " + e.message + " | number " + e.number);
    }
}
attempt("failing member", function () { c.Fail(); });
attempt("unknown member", function () { return c.NoSuchMember; });
attempt("unknown put", function () { c.NoSuchMember = 1; });
attempt("too many arguments", function () { c.Add(1, 2, 3); });
attempt("wrong type", function () { c.Add("abc", 1); });
attempt("function argument", function () { c.Describe(print); });
attempt("put of a method", function () { c.Add = 1; });
attempt("not registered", function () { new ActiveXObject("Nobody.NoSuchCtrl"); });
attempt("no ProgID", function () { new ActiveXObject(); });
print("still running:", c.Add(1, 1));

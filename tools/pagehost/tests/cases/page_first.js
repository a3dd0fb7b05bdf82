// The first of a page's two scripts: what it defines stays for the second.
var control = new ActiveXObject("PagehostTest.Ctrl");
function sum(a, b) {
    return control.Add(a, b);
}
print("first ran");

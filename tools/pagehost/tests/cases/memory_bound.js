// A page that keeps every string it makes, each twice the last.
var kept = [];
var s = "0123456789abcdef";
for (;;) {
    s += s;
    kept.push(s);
}

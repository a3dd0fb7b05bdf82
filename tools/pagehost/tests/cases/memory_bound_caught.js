// A page that catches the engine's "out of memory" and goes on: it ends all
// the same, and no later script of the page runs.
var kept = [];
var s = "0123456789abcdef";
try {
    for (;;) {
        s += s;
        kept.push(s);
    }
} catch (e) {
    kept = null;
    print("caught: " + e);
}
print("went on");

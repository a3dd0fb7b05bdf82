// What reaches a control from script, and what comes back.
var c = new ActiveXObject("PagehostTest.Ctrl");

// Script to control: the VARIANT each value becomes.
var values = [["Chinese", "簽章測試"], ["empty", ""], ["beyond the BMP", "\ud83d\ude00"],
              ["NUL inside", "a\u0000b"], ["integer", 42], ["negative", -7],
              ["fraction", 2.5], ["large", 3000000000], ["true", true], ["false", false],
              ["null", null], ["undefined", undefined], ["String object", new String("x")],
              ["control", c]];
for (var i = 0; i < values.length; ++i) {
    print(values[i][0] + ": " + c.Describe(values[i][1]));
}

// Control to script: strings, numbers, booleans keep their type.
var chinese = c.Echo("卡片登入 OK");
print("echo:", chinese, typeof chinese, chinese.length);
var smile = c.Echo("\ud83d\ude00");
print("echo beyond the BMP:", smile, smile.length, smile == "\ud83d\ude00");
var empty = c.Echo("");
print("empty echo:", "[" + empty + "]", typeof empty, empty.length);
print("add:", c.Add(40, 2), typeof c.Add(1, 1));
print("add coerces text:", c.Add("40", "2"));
print("half:", c.Half(5), c.Half("7"));

// Switches: only true (-1) is on; 1 is off.
print("switch true/false/-1/1/0:", c.SwitchVariant(true), c.SwitchVariant(false),
      c.SwitchVariant(-1), c.SwitchVariant(1), c.SwitchVariant(0));
print("long switch true/1/-1:", c.SwitchLong(true), c.SwitchLong(1), c.SwitchLong(-1));

// Properties both ways.
c.Name = "王小明";
print("name:", c.Name);
c.Name = "";
print("name emptied:", "[" + c.Name + "]");
c.Flag = true;
print("flag:", c.Flag, typeof c.Flag);
c.Flag = false;
print("flag:", c.Flag);
c.Count = 12.0;
c.Count += 3;
print("count:", c.Count);

// [out] arguments: objects whose value is set after the call.
var head = {}, length = {value: "unchanged"}, code = {};
c.Split("憑證序號", head, length, code);
print("split:", head.value, length.value, typeof length.value, code.value);
var head2 = {value: "kept"}, length2 = {}, code2 = {};
c.Split("", head2, length2, code2);
print("split empty:", head2.value, length2.value, code2.value);

// Objects: a returned object is scriptable and is the same control.
var self = c.Self();
print("self:", typeof self, self.Add(1, 2), c.IsSelf(self), c.IsSelf(new ActiveXObject("PagehostTest.Ctrl")));
print("nothing:", c.Nothing());

// A method can be kept and called later.
var add = c.Add;
print("kept method:", add(2, 3), typeof add);

// The page address through the client site; a scriptable object has no site.
print("page:", c.PageAddress);
var o = new ActiveXObject("PagehostTest.Object.1");
print("object:", o.Hello("世界"));

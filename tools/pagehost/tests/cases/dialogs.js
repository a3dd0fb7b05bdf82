// Dialogs and message boxes of a control, answered from a file (or not).
var c = new ActiveXObject("PagehostTest.Ctrl");

var pin = {}, note = {}, code = {};
c.AskPin(pin, note, code);
print("first PIN dialog:", code.value, pin.value === "1234" ? "PIN as typed" : "no PIN", note.value);

pin = {}; code = {};
c.AskPin(pin, note, code);
print("second PIN dialog:", code.value, pin.value === undefined ? "no PIN" : "PIN");

print("row chosen:", "[" + c.ChooseRow() + "]");
print("row by text:", "[" + c.ChooseRow() + "]");
print("message box:", c.Alert("Can't identify the URL,\nplease contact customer service.", 0x31));
print("yes/no box:", c.Alert("確定要簽章嗎？", 4));

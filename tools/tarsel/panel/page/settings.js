// The stream's settings: one list of fields, from which the form is made and the request
// is read. An empty field sends an empty text: the board's own value, as the command line
// takes an option left out.
export const FIELDS = [
  { name: "boards", label: "Boards", placeholder: "1", help: "board numbers, the primary first: 1, or 1,2" },
  { name: "channels", label: "Inputs", placeholder: "the board's", help: "input numbers: 0,1,2,3" },
  { name: "range", label: "Range (V)", choices: ["2.5", "5", "10"], placeholder: "the board's" },
  { name: "block", label: "Block (words)", placeholder: "the tool's", help: "a multiple of 4, or one per board" },
  { name: "inputMode", label: "Input mode", placeholder: "0", help: "0 to 7" },
  { name: "dataMode", label: "Data mode", placeholder: "0", help: "0 to 3" },
  { name: "rate", label: "Sample rate (S/s)", placeholder: "the board's", help: "per input, e.g. 50000" },
  { name: "autocal", label: "Autocalibrate before each run", check: true },
];

function element(tag, properties = {}) {
  return Object.assign(document.createElement(tag), properties);
}

// Builds the fields into `container`, each with its label.
export function buildFields(container) {
  for (const f of FIELDS) {
    const label = element("label", { className: f.check ? "check" : "" });
    let input;
    if (f.check) {
      input = element("input", { type: "checkbox", name: f.name });
      label.append(input, ` ${f.label}`);
    } else {
      if (f.choices) {
        input = element("select", { name: f.name });
        input.append(element("option", { value: "", textContent: f.placeholder }));
        for (const c of f.choices) input.append(element("option", { value: c, textContent: c }));
      } else {
        input = element("input", { name: f.name, placeholder: f.placeholder, size: 10, autocomplete: "off" });
        if (f.help) input.title = f.help;
      }
      label.append(`${f.label} `, input);
    }
    container.append(label);
  }
}

// The request's body: every field, as its text (a box as true or false).
export function readFields(form) {
  const body = {};
  for (const f of FIELDS) {
    const input = form.elements[f.name];
    body[f.name] = f.check ? input.checked : input.value.trim();
  }
  return body;
}

// The fields as the panel has them; a field absent there is the board's own (empty).
export function fillFields(form, values) {
  for (const f of FIELDS) {
    const input = form.elements[f.name];
    if (f.check) input.checked = Boolean(values[f.name]);
    else input.value = values[f.name] === undefined ? "" : String(values[f.name]);
  }
}

// Reference token ids from the JavaScript port of the tokenizers library.
// Usage: node reference.js <lenml-tokenizers package dir> <folder with tokenizer.json>
// Reads a JSON list of texts on stdin; writes a JSON list of
// {ids, ids_special, decoded, decoded_all} on stdout.
const fs = require('fs');
const path = require('path');
const [pkg, dir] = process.argv.slice(2);
const { TokenizerLoader } = require(path.join(pkg, 'dist', 'main.js'));
const readJson = (f) => JSON.parse(fs.readFileSync(path.join(dir, f), 'utf8'));
const config = fs.existsSync(path.join(dir, 'tokenizer_config.json')) ? readJson('tokenizer_config.json') : {};
const tok = TokenizerLoader.fromPreTrained({ tokenizerJSON: readJson('tokenizer.json'), tokenizerConfig: config });
const texts = JSON.parse(fs.readFileSync(0, 'utf8'));
// The port throws on a few inputs (an empty text with special tokens); those fields are null.
const attempt = (f) => {
  try {
    return f();
  } catch (e) {
    return null;
  }
};
const out = texts.map((text) => {
  const ids = tok.encode(text, { add_special_tokens: false });
  return {
    ids,
    ids_special: attempt(() => tok.encode(text, { add_special_tokens: true })),
    decoded: ids.length ? tok.decode(ids, { skip_special_tokens: true }) : "",
    decoded_all: ids.length ? tok.decode(ids, { skip_special_tokens: false }) : "",
  };
});
process.stdout.write(JSON.stringify(out));

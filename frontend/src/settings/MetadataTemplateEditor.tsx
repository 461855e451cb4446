// The JSON output template: an editable, highlighted box (tidied and saved when it loses
// the focus), a preview filled with sample values, and a validity line.
import { Show, createEffect, createSignal, on } from "solid-js";
import { Icon } from "../components/Icon";
import { t } from "../i18n";
import {
  highlightTemplate,
  isValidTemplate,
  previewTemplate,
  shownTemplate,
  tidyTemplate,
} from "./audioModel";

export function MetadataTemplateEditor(props: {
  template: string | null;
  onUpdate: (v: string | null) => void;
}) {
  const [mode, setMode] = createSignal<"edit" | "preview">("edit");
  const [valid, setValid] = createSignal(true);
  let box: HTMLDivElement | undefined;

  // The markup comes from highlightTemplate, which escapes the user's text before adding
  // its own spans; nothing the user typed is ever taken as markup.
  const render = (text: string) => {
    if (box) box.innerHTML = highlightTemplate(text);
  };
  createEffect(
    on(
      () => props.template,
      (template) => {
        if (template) setValid(isValidTemplate(template));
        if (box && document.activeElement !== box) render(shownTemplate(template));
      },
    ),
  );

  return (
    <div class="template-editor" data-testid="template-editor">
      <div class="template-head">
        <span class="template-label">{t("outputSettings.metadataTemplate")}</span>
        <div class="segmented">
          <button
            type="button"
            class="segmented-item"
            classList={{ active: mode() === "edit" }}
            onClick={() => setMode("edit")}
          >
            {t("outputSettings.json")}
          </button>
          <button
            type="button"
            class="segmented-item"
            classList={{ active: mode() === "preview" }}
            onClick={() => setMode("preview")}
          >
            {t("outputSettings.preview")}
          </button>
        </div>
        <button
          type="button"
          class="btn template-reset"
          aria-label={t("outputSettings.resetTemplateAria")}
          onClick={() => {
            props.onUpdate(null);
            setValid(true);
            render(shownTemplate(null));
          }}
        >
          {t("outputSettings.resetDefaults")}
        </button>
      </div>
      <p class="setting-hint-line">{t("outputSettings.templateHint")}</p>
      <Show
        when={mode() === "edit"}
        fallback={
          <pre
            class="template-box readonly"
            innerHTML={highlightTemplate(previewTemplate(props.template))}
          />
        }
      >
        <div
          ref={(el) => {
            box = el;
            render(shownTemplate(props.template));
          }}
          class="template-box"
          contentEditable="plaintext-only"
          role="textbox"
          aria-multiline="true"
          aria-label={t("outputSettings.metadataTemplate")}
          spellcheck={false}
          onInput={(e) => setValid(isValidTemplate(e.currentTarget.innerText))}
          onBlur={(e) => {
            const tidy = tidyTemplate(e.currentTarget.innerText);
            render(tidy);
            props.onUpdate(tidy);
          }}
        />
      </Show>
      <p class="template-validity" classList={{ invalid: !valid() }}>
        <Icon name={valid() ? "check" : "close"} size={13} />
        {valid() ? t("outputSettings.validJson") : t("outputSettings.invalidJson")}
      </p>
    </div>
  );
}

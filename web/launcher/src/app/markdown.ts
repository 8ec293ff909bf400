// Markdown from outside (release notes, the change log) rendered as
// sanitised HTML; mathematics is typeset by KaTeX, loaded only when needed.
import { Component, ElementRef, effect, inject, input } from '@angular/core';
import DOMPurify from 'dompurify';
import { Marked, TokenizerAndRendererExtension } from 'marked';

function escapeAttr(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

const mathBlock: TokenizerAndRendererExtension = {
  name: 'mathBlock',
  level: 'block',
  start: (src) => {
    const i = src.indexOf('$$');
    return i < 0 ? undefined : i;
  },
  tokenizer(src) {
    const m = /^\$\$([\s\S]+?)\$\$[ \t]*(?:\n|$)/.exec(src);
    return m ? { type: 'mathBlock', raw: m[0], text: m[1].trim() } : undefined;
  },
  renderer: (token) => `<div class="math" data-display="true" data-tex="${escapeAttr(String(token['text']))}"></div>\n`,
};

const mathInline: TokenizerAndRendererExtension = {
  name: 'mathInline',
  level: 'inline',
  start: (src) => {
    const i = src.indexOf('$');
    return i < 0 ? undefined : i;
  },
  tokenizer(src) {
    const m = /^\$([^$\n]+?)\$/.exec(src);
    return m ? { type: 'mathInline', raw: m[0], text: m[1] } : undefined;
  },
  renderer: (token) => `<span class="math" data-tex="${escapeAttr(String(token['text']))}"></span>`,
};

const markdown = new Marked({ gfm: true, breaks: false, extensions: [mathBlock, mathInline] });

const purify = DOMPurify(window);
purify.addHook('afterSanitizeAttributes', (node) => {
  if (node instanceof HTMLAnchorElement && node.hasAttribute('href')) {
    node.setAttribute('target', '_blank');
    node.setAttribute('rel', 'noopener noreferrer');
  }
});

type KaTeX = typeof import('katex').default;
let katexLoad: Promise<KaTeX> | null = null;

function loadKatex(): Promise<KaTeX> {
  katexLoad ??= import('katex').then((m) => m.default);
  return katexLoad;
}

/** Renders Markdown into the element: parsed, sanitised, then its formulas typeset. */
export async function renderMarkdown(target: HTMLElement, text: string, inline: boolean, stillWanted: () => boolean): Promise<void> {
  const html = inline ? markdown.parseInline(text, { async: false }) : markdown.parse(text, { async: false });
  const fragment = purify.sanitize(html as string, { RETURN_DOM_FRAGMENT: true });
  target.replaceChildren(fragment);
  const formulas = Array.from(target.querySelectorAll<HTMLElement>('.math[data-tex]'));
  if (formulas.length === 0) return;
  let katex: KaTeX;
  try {
    katex = await loadKatex();
  } catch (e) {
    console.error('could not load the mathematics typesetter', e);
    for (const el of formulas) el.textContent = el.dataset['tex'] ?? '';
    return;
  }
  if (!stillWanted()) return;
  for (const el of formulas) {
    katex.render(el.dataset['tex'] ?? '', el, {
      displayMode: el.dataset['display'] === 'true',
      output: 'mathml',
      throwOnError: false,
      trust: false,
    });
  }
}

@Component({
  selector: 'cn-markdown',
  template: '',
  host: { class: 'markdown' },
})
export class MarkdownView {
  readonly text = input.required<string>();
  readonly inline = input(false);
  private readonly host = inject<ElementRef<HTMLElement>>(ElementRef);
  private generation = 0;

  constructor() {
    effect(() => {
      const text = this.text();
      const inline = this.inline();
      const mine = ++this.generation;
      void renderMarkdown(this.host.nativeElement, text, inline, () => mine === this.generation);
    });
  }
}

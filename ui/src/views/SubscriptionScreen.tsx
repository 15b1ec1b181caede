import { ArrowLeft, ClipboardPaste, ShieldCheck } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { canSubmitLink, type LinkSaveState } from '../state/link';
import { TEXTS } from '../texts';

interface Props {
  hasLink: boolean;
  save: Readonly<LinkSaveState>;
  onSubmit(text: string): void;
  onEdit(): void;
  onBack(): void;
}

export function SubscriptionScreen({ hasLink, save, onSubmit, onEdit, onBack }: Props) {
  const [value, setValue] = useState('');
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    input.current?.focus();
  }, []);

  const paste = async () => {
    try {
      const text = await navigator.clipboard.readText();
      setValue(text.trim());
      onEdit();
    } catch {
      // Nothing to paste when the clipboard cannot be read.
    }
  };

  const submit = (e: Event) => {
    e.preventDefault();
    onSubmit(value);
  };

  return (
    <div class="subscription-screen">
      <div class="subscription-content">
        {hasLink && (
          <button type="button" class="back-button" onClick={onBack}>
            <ArrowLeft class="icon" />
            {TEXTS.back}
          </button>
        )}
        <header class="subscription-header">
          <ShieldCheck class="icon subscription-logo" />
          <h1 class="display-heading">{TEXTS.heading}</h1>
          <p class="subtitle">{TEXTS.subtitle}</p>
        </header>
        <form class="link-form" onSubmit={submit}>
          <div class="link-field">
            <input
              ref={input}
              type="url"
              class={save.error ? 'link-input has-error' : 'link-input'}
              placeholder={TEXTS.linkPlaceholder}
              value={value}
              onInput={(e) => {
                setValue(e.currentTarget.value);
                onEdit();
              }}
            />
            <button type="button" class="paste-button" title={TEXTS.pasteTooltip} onClick={paste}>
              <ClipboardPaste class="icon" />
            </button>
          </div>
          {save.error && <p class="field-error">{save.error}</p>}
          <button type="submit" class="submit-button focus-ring" disabled={!canSubmitLink(value, save.saving)}>
            {save.saving ? TEXTS.submitSaving : TEXTS.submitIdle}
          </button>
        </form>
      </div>
    </div>
  );
}

import { ArrowLeft, ClipboardPaste, ShieldCheck } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { canSubmitLink, linkFormError } from '../state/link';
import { rejectionText } from '../state/payload';
import { TEXTS } from '../texts';

interface Props {
  hasLink: boolean;
  onSave(url: string): Promise<void>;
  onBack(): void;
}

export function SubscriptionScreen({ hasLink, onSave, onBack }: Props) {
  const [value, setValue] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const mounted = useRef(true);

  useEffect(() => {
    input.current?.focus();
    return () => {
      mounted.current = false;
    };
  }, []);

  const paste = async () => {
    try {
      const text = await navigator.clipboard.readText();
      setValue(text.trim());
      setError(null);
    } catch {
      // Nothing to paste when the clipboard cannot be read.
    }
  };

  const submit = async (e: Event) => {
    e.preventDefault();
    const problem = linkFormError(value);
    if (problem) {
      setError(problem);
      return;
    }
    setSaving(true);
    setError(null);
    try {
      await onSave(value.trim());
    } catch (reason) {
      if (mounted.current) setError(rejectionText(reason));
    } finally {
      if (mounted.current) setSaving(false);
    }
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
              class={error ? 'link-input has-error' : 'link-input'}
              placeholder={TEXTS.linkPlaceholder}
              value={value}
              onInput={(e) => {
                setValue(e.currentTarget.value);
                setError(null);
              }}
            />
            <button type="button" class="paste-button" title={TEXTS.pasteTooltip} onClick={paste}>
              <ClipboardPaste class="icon" />
            </button>
          </div>
          {error && <p class="field-error">{error}</p>}
          <button type="submit" class="submit-button focus-ring" disabled={!canSubmitLink(value, saving)}>
            {saving ? TEXTS.submitSaving : TEXTS.submitIdle}
          </button>
        </form>
      </div>
    </div>
  );
}

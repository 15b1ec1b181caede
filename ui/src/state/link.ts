import { TEXTS } from '../texts';

/** The field error for a link of the wrong form, or null. The untrimmed text is checked, case-sensitively. */
export function linkFormError(text: string): string | null {
  return text.startsWith('https://') ? null : TEXTS.linkSchemeError;
}

export function canSubmitLink(text: string, saving: boolean): boolean {
  return !saving && text.trim() !== '';
}

import { TEXTS } from '../texts';

/** The link form's save: whether one is under way, and the text under the field. */
export interface LinkSaveState {
  saving: boolean;
  error: string | null;
}

export const idleLinkSave: Readonly<LinkSaveState> = Object.freeze({ saving: false, error: null });

/** The field error for a link of the wrong form, or null. The untrimmed text is checked, case-sensitively. */
export function linkFormError(text: string): string | null {
  return text.startsWith('https://') ? null : TEXTS.linkSchemeError;
}

export function canSubmitLink(text: string, saving: boolean): boolean {
  return !saving && text.trim() !== '';
}

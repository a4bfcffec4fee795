import { t } from './i18n/texts';

interface Props {
  copied: boolean;
  onCopy: () => void;
  /** Title while the copied mark shows; the plain copy title when not given. */
  copiedTitle?: string;
}

/** The small square copy button beside an id or code: "⧉", or "✓" while its copy is confirmed. */
export function CopyIconButton({ copied, onCopy, copiedTitle }: Props) {
  return (
    <button
      type="button"
      className="idrow__copy"
      title={copied && copiedTitle !== undefined ? copiedTitle : t('common.copy')}
      aria-label={t('common.copy')}
      onClick={onCopy}
    >
      {copied ? '✓' : '⧉'}
    </button>
  );
}

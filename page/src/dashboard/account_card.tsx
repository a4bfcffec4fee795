import type { StatusResult } from '../commands';
import { CopyIconButton } from '../copy_icon_button';
import { formatDate } from '../format';
import { t } from '../i18n/texts';

interface Props {
  session: StatusResult;
  copied: boolean;
  onCopy: () => void;
}

/** The signed-in account: state, paid-until date, last payment and the account id with its copy button. */
export function AccountCard({ session, copied, onCopy }: Props) {
  return (
    <section className="card">
      <div className="card__row">
        <span className="muted">{t('dash.accountState')}</span>
        {session.active ? (
          <span className="pill pill--ok">{t('dash.active')}</span>
        ) : (
          <span className="pill pill--warn">{t('dash.inactive')}</span>
        )}
      </div>
      <div className="card__row">
        <span className="muted">{t('dash.validUntil')}</span>
        <span>{formatDate(session.valid_until)}</span>
      </div>
      {session.last_payment_at ? (
        <div className="card__row">
          <span className="muted">{t('dash.lastPayment')}</span>
          <span>{formatDate(session.last_payment_at)}</span>
        </div>
      ) : null}
      <div className="card__row card__row--stack">
        <span className="muted">{t('dash.accountId')}</span>
        <div className="idrow">
          <span className="mono idrow__value">{session.account_id}</span>
          <CopyIconButton copied={copied} onCopy={onCopy} copiedTitle={t('common.copied')} />
        </div>
      </div>
    </section>
  );
}

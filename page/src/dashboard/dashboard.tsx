import { useEffect, useRef, useState } from 'react';
import { ErrorBoundary } from '../error_boundary';
import { copyText } from '../clipboard';
import { logout, tunnelStatus, type StatusResult } from '../commands';
import { ConfirmDialog } from '../dialogs/confirm_dialog';
import { t } from '../i18n/texts';
import { ReferralCard } from '../referral/referral_card';
import { forgetReferral } from '../referral/referral_memory';
import { VpnPanel } from '../vpn/vpn_panel';
import { AccountCard } from './account_card';

interface Props {
  session: StatusResult;
  onRefresh: () => void;
  onSignedOut: () => void;
}

/** How long the page waits for native sign-out before signing out locally. */
export const LOGOUT_WAIT_MS = 4000;
const COPIED_MS = 2000;

export function Dashboard({ session, onRefresh, onSignedOut }: Props) {
  const [signingOut, setSigningOut] = useState(false);
  const [idCopied, setIdCopied] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  useEffect(() => {
    const pending = timers.current;
    return () => pending.forEach(clearTimeout);
  }, []);

  const later = (ms: number, action: () => void) => {
    const id = setTimeout(() => {
      timers.current.delete(id);
      action();
    }, ms);
    timers.current.add(id);
    return id;
  };

  const copyId = async () => {
    if (!(await copyText(session.account_id))) return;
    setIdCopied(true);
    later(COPIED_MS, () => setIdCopied(false));
  };

  const carryOutSignOut = async () => {
    setSigningOut(true);
    let deadline: ReturnType<typeof setTimeout> | undefined;
    const outcome = logout().then(
      () => {},
      (e) => console.error('logout error', e),
    );
    const timeout = new Promise<void>((resolve) => {
      deadline = later(LOGOUT_WAIT_MS, resolve);
    });
    await Promise.race([outcome, timeout]);
    clearTimeout(deadline);
    forgetReferral();
    onSignedOut();
    setSigningOut(false);
    setConfirmOpen(false);
  };

  const signOut = async () => {
    let status;
    try {
      status = await tunnelStatus();
    } catch {
      status = null;
    }
    if (status?.connected === true && status.kill_switch === true) {
      setConfirmOpen(true);
      return;
    }
    await carryOutSignOut();
  };

  return (
    <div className="dashboard">
      <VpnPanel accountActive={session.active} />
      <AccountCard session={session} copied={idCopied} onCopy={copyId} />
      {!session.active && <div className="alert alert--warn">{t('dash.inactiveAlert')}</div>}
      <ErrorBoundary>
        <ReferralCard accountId={session.account_id} />
      </ErrorBoundary>
      <div className="dashboard__actions">
        <button type="button" className="btn btn--ghost" disabled={signingOut} onClick={onRefresh}>
          {t('dash.refresh')}
        </button>
        <button type="button" className="btn btn--danger-ghost" disabled={signingOut} onClick={signOut}>
          {t('dash.logout')}
        </button>
      </div>
      {confirmOpen && (
        <ConfirmDialog
          title={t('logout.title')}
          message={t('logout.message')}
          confirmLabel={t('logout.confirm')}
          cancelLabel={t('logout.cancel')}
          busy={signingOut}
          onConfirm={carryOutSignOut}
          onCancel={() => setConfirmOpen(false)}
        />
      )}
    </div>
  );
}

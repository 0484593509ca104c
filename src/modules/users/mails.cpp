/*
 * Builds the HTML bodies of the account mails and hands them to the SMTP sender. Both code mails
 * share one template and differ only in the purpose phrase, while the reset mail has a body of its
 * own. Each Send function pairs a body with its subject, keeps no state and lets the sender's
 * exceptions reach the caller.
 */
#include "modules/users/mails.h"

#include "platform/http/context.h"

namespace users {

namespace {

// A one-time code mail; `purpose` says what the code is for.
std::string OtpBody(const std::string& name, const std::string& code, std::string_view purpose) {
  // The 10 minutes in the text are fixed words, matching the column default of
  // one_time_passwords.valid_until; change both together. purpose is a string_view, so it is
  // copied into a std::string for the + chain to accept it.
  return "<p>Hai " + http::HtmlEscape(name) + " !</p><p>Berikut kode OTP yang digunakan untuk " +
         std::string(purpose) + ".</p>" +
         "<p style='padding: 10px 50px; background: #eef2f6; border-radius: 8px; max-width: 300px; "
         "text-align: center'><b>" +
         code + "</b></p>" +
         "<p style='padding-top: 10px;'>Kode diatas hanya berlaku selama 10 menit. Harap segera masukkan kode "
         "tersebut pada aplikasi LINTARA.</p>"
         "<p style='padding-top: 10px; padding-bottom: 10px'>Demi menjaga kerahasiaan data kamu, mohon jangan "
         "membagikan kode OTP ke siapapun.</p>";
}

}  // namespace

std::string LoginOtpBody(const std::string& name, const std::string& code) {
  return OtpBody(name, code, "Login");
}

std::string RegistrationOtpBody(const std::string& name, const std::string& code) {
  return OtpBody(name, code, "Verifikasi Registrasi");
}

std::string ForgotPasswordBody(const std::string& link) {
  return "<p>Anda telah mengirimkan permintaan untuk melakukan reset password.</p>"
         "<p style='padding-bottom: 10px;'>Silahkan buat password akun anda dengan menekan tombol di bawah ini, "
         "untuk membuat password baru</p>"
         "<a style='padding:8px 50px;border-radius:28px;background-color:#37c2b6;text-decoration:none;"
         "color:#f4f5f5;' href='" +
         link +
         "'>Reset Password</a>"
         "<p style='padding-top: 10px;'>Terimakasih.</p>";
}

void SendLoginOtp(const mail::SmtpConfig& smtp, const std::string& name, const std::string& email, const std::string& code) {
  // SendEmail takes the address before the name, the reverse of this function's parameters; both
  // are strings, so a swap would still compile.
  smtp.SendEmail(kOtpSubject, email, name, LoginOtpBody(name, code));
}

void SendRegistrationOtp(const mail::SmtpConfig& smtp, const std::string& name, const std::string& email,
                         const std::string& code) {
  smtp.SendEmail(kOtpSubject, email, name, RegistrationOtpBody(name, code));
}

void SendForgotPassword(const mail::SmtpConfig& smtp, const std::string& fullname, const std::string& email,
                        const std::string& link) {
  smtp.SendEmail(kForgotPasswordSubject, email, fullname, ForgotPasswordBody(link));
}

}  // namespace users
